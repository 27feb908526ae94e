// XML signing for pages and for file flows: "/signXMLData" (a document sent
// in base64, answered signed in base64) and the file cores that sign an XML
// file into a work file.
//
// Every variant makes one enveloped signature inside the root element with
// the selected certificate (xml_signer.h). The route and the tag-taking file
// cores write the signature elements without a prefix; the whole-document
// cores, which the upload flow uses, write them with the prefix "ds".
#pragma once

#include <string>

namespace sealdesk {

// "/signXMLData": `xml_data` base64 of the document's bytes, `tag` "*" for
// the whole document or the identifier of the element to sign, `sign_type`
// "1" for XAdES (anything else: plain). On success `result` is EF BB BF and
// the wrapped base64 of the signed document, UTF-8 without a byte order mark
// whatever the input's encoding (a document declared in another encoding
// comes back re-encoded, its declaration saying UTF-8); the last-error text
// is left as it was. Codes: 100800 session, 100801 not a document (nothing
// asked of the user), 100802 no certificate, 100805 signing or writing (with
// a line on standard output). `xml_data` that is not base64 raises the
// toolkit's error, which the dispatcher answers with 404.
int sign_xml_data(std::string& result, const std::string& xml_data, const std::string& tag,
                  const std::string& sign_type, const std::string& session_id);

// The file cores: copy `input` to `work` (replacing it), sign the copy and
// leave the signed document in `work`, in the input's own encoding (a UTF-8
// file keeps every byte outside the signature). Answer "0", or 100301 (copy
// failed), 100306 (not a document), 100303 (no certificate), 100307 (signing
// or writing, with a line on standard output). The caller copies `work` to
// its destination and deletes it. Each may show the certificate chooser and
// the PIN prompt on the calling thread.
std::u16string sign_xml_file_xades(const std::u16string& input, const std::u16string& work, const std::u16string& tag);
std::u16string sign_xml_file_plain(const std::u16string& input, const std::u16string& work, const std::u16string& tag);
// Whole document, prefix "ds".
std::u16string sign_xml_whole_xades(const std::u16string& input, const std::u16string& work);
std::u16string sign_xml_whole_plain(const std::u16string& input, const std::u16string& work);

}  // namespace sealdesk
