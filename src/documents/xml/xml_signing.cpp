#include "documents/xml/xml_signing.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/result_codes.h"
#include "certificates/selection.h"
#include "documents/document_signer.h"
#include "documents/xml/xml_document.h"
#include "documents/xml/xml_document_signer.h"
#include "state/last_error.h"
#include "state/session.h"
#include "text/text.h"
#include "toolkit/sb_exception.h"

namespace sealdesk {
namespace {

using xml::XmlDocument;
using xml::XmlSignatureOptions;

struct Codes {
    ResultCode no_certificate;
    ResultCode signing_failed;
};

// The signature construction the route and the file cores share, on a loaded
// document: the target is looked up first (an identifier that names no
// element, or several, fails before anyone is asked anything), then the
// certificate is selected when needed (dialogs on this thread) and the
// document signed on the token. With a work path the signed document is
// saved there; without, it stays in `document`.
ResultCode sign_loaded(XmlDocument& document, const XmlSignatureOptions& options, const Codes& codes,
                       const std::string& work_path) {
    if (options.target != "*" && !document.find_by_identifier(options.target)) {
        xml::report_signing_failure("no single element has the identifier '" + options.target + "'");
        return codes.signing_failed;
    }
    ensure_certificate(CertificateKind::Toolkit);
    platform::KeyUse key_use = platform::KeyUse::Done;
    std::optional<documents::SigningIdentity> identity = documents::signing_identity(current_selection(), key_use);
    if (!identity) return codes.no_certificate;
    xml::XmlDocumentSigner signer(document, options, codes.signing_failed);
    return documents::sign_document(signer, work_path, *identity);
}

std::u16string sign_file(const std::u16string& input, const std::u16string& work, const std::string& target, bool xades,
                         bool default_namespace) {
    namespace file_codes = codes::xml_file_signing;
    const std::filesystem::path work_path(to_utf8(work));
    std::error_code error;
    std::filesystem::copy_file(std::filesystem::path(to_utf8(input)), work_path,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return std::u16string(file_codes::kFileCopyFailed);

    std::optional<XmlDocument> document;
    try {
        document.emplace(XmlDocument::load_file(work_path.string()));
    } catch (const std::exception& e) {
        if (!SignCore::is_toolkit_exception(e)) throw;
        return std::u16string(file_codes::kNotXml);
    }
    XmlSignatureOptions options;
    options.xades = xades;
    options.target = target;
    options.default_namespace = default_namespace;
    return std::u16string(
        sign_loaded(*document, options, {file_codes::kNoCertificate, file_codes::kSigningFailed}, work_path.string()));
}

}  // namespace

int sign_xml_data(std::string& result, const std::string& xml_data, const std::string& tag,
                  const std::string& sign_type, const std::string& session_id) {
    namespace route_codes = codes::xml_data_signing;
    if (!check_session(session_id)) return fail_with(result, route_codes::kBadSession);
    const bool xades = sign_type == "1";
    Bytes bytes;
    try {
        bytes = base64_decode(xml_data);
    } catch (const bad_base64&) {
        SignCore::raise_error("EElBase64Error", "Invalid base64 data in the XML document");
    }

    std::optional<XmlDocument> document;
    try {
        document.emplace(XmlDocument::parse(bytes));
    } catch (const std::exception& e) {
        if (!SignCore::is_toolkit_exception(e)) throw;
        return fail_with(result, route_codes::kNotXml);
    }
    XmlSignatureOptions options;
    options.xades = xades;
    // The identifier is compared as UTF-8, the form in which the parser
    // holds attribute values; bytes that are not UTF-8 match nothing.
    options.target = tag;
    options.default_namespace = true;
    const ResultCode code =
        sign_loaded(*document, options, {route_codes::kNoCertificate, route_codes::kSigningFailed}, "");
    if (code != codes::kSuccess) return fail_with(result, code);
    Bytes signed_bytes;
    try {
        signed_bytes = document->save_utf8();
    } catch (const std::exception& e) {
        if (!SignCore::is_toolkit_exception(e)) throw;
        xml::report_signing_failure(e.what());
        return fail_with(result, route_codes::kSigningFailed);
    }
    result = "\xEF\xBB\xBF" + base64_encode_wrapped(signed_bytes);
    return 0;
}

std::u16string sign_xml_file_xades(const std::u16string& input, const std::u16string& work, const std::u16string& tag) {
    return sign_file(input, work, to_utf8(tag), true, true);
}

std::u16string sign_xml_file_plain(const std::u16string& input, const std::u16string& work, const std::u16string& tag) {
    return sign_file(input, work, to_utf8(tag), false, true);
}

std::u16string sign_xml_whole_xades(const std::u16string& input, const std::u16string& work) {
    return sign_file(input, work, "*", true, false);
}

std::u16string sign_xml_whole_plain(const std::u16string& input, const std::u16string& work) {
    return sign_file(input, work, "*", false, false);
}

}  // namespace sealdesk
