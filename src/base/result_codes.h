// Every result code of the service, by name, grouped by the operation that
// writes it. A failing operation leaves its code in the last-error text and
// answers with an empty body; the page fetches the code with "/getLastErr".
// A code is six decimal digits; the first four name the family, the last two
// the case. The same digits can mean different things to different
// operations (100101 is "nothing picked" nowhere, but a copy failure of the
// PDF core), so an operation uses the names of its own group only.
//
// docs/result-codes.md lists the same table for page authors; a unit test
// checks that the two agree, so a code added here goes there too. Each
// constant is one line: the name, the code, and what it means.
#pragma once

#include <string_view>

namespace sealdesk {

// Six decimal digits as UTF-16 text, as the last-error text holds them.
using ResultCode = std::u16string_view;

namespace codes {

// The text some operations also leave in the last-error text when they succeed.
inline constexpr ResultCode kSuccess = u"0";

// Picking a certificate in the chooser and checking it; /getCertificate,
// /getCert2SignFile and the signers that select on demand.
namespace selection {
inline constexpr ResultCode kNothingPicked = u"100100";   // no certificate picked in the dialog
inline constexpr ResultCode kOcspNotGood = u"100102";     // OCSP switched on and the certificate is not reported good
inline constexpr ResultCode kNotValidAtTime = u"100104";  // not valid at the verification time
}  // namespace selection

// /getCertificate, /getSignCert, /getThumprint.
namespace certificate_info {
inline constexpr ResultCode kNoCertificate = u"100100";  // no certificate selected, or the store cannot be used
inline constexpr ResultCode kBadSession = u"100103";     // session check failed
}  // namespace certificate_info

// /Sign, /signHash, /signPKCS7Hash, /signPKCS1, /DCSigner.
namespace data_signing {
inline constexpr ResultCode kBadInput = u"100200";  // input not decodable, hash of the wrong length, or no hash object
inline constexpr ResultCode kNoCertificate = u"100201";  // no certificate after selecting, or its key cannot be had
inline constexpr ResultCode kSigningFailed = u"100203";  // the token or the toolkit failed to sign
inline constexpr ResultCode kHashTooLong = u"100204";    // HashVal longer than 100 characters
inline constexpr ResultCode kBadSession = u"100205";     // session check failed; the selection is released
}  // namespace data_signing

// /Verify.
namespace verify_message {
inline constexpr ResultCode kBadInData = u"100300";             // inData is not valid base64 text
inline constexpr ResultCode kSignerNameUnreadable = u"100301";  // the signer's display name cannot be read
inline constexpr ResultCode kSignatureInvalid = u"100302";      // the detached signature does not verify over the text
inline constexpr ResultCode kBadSession = u"100303";            // session check failed
}  // namespace verify_message

// /signPDF and the PDF signing core (also within /fileSign, /signAndUpload).
namespace pdf_signing {
inline constexpr ResultCode kFileCopyFailed = u"100101";  // a copy to or from the work file, or its removal, failed
inline constexpr ResultCode kEncrypted = u"100102";       // the document is encrypted
inline constexpr ResultCode kNoCertificate = u"100103";   // no toolkit certificate after selecting
inline constexpr ResultCode kToolkitError = u"100107";    // the toolkit failed while signing; the selection is dropped
inline constexpr ResultCode kBadSession = u"100900";      // session check failed
inline constexpr ResultCode kNotPdf = u"100901";          // the input file's extension is not pdf
}  // namespace pdf_signing

// The Office signing core (within /fileSign, /signAndUpload).
namespace office_signing {
inline constexpr ResultCode kFileCopyFailed = u"100201";  // the input file cannot be copied to the work file
inline constexpr ResultCode kEncrypted = u"100202";       // the document is encrypted
inline constexpr ResultCode kNoCertificate = u"100203";   // no toolkit certificate after selecting
inline constexpr ResultCode kNotSignable = u"100206";     // the document cannot be signed
inline constexpr ResultCode kSigningFailed = u"100207";   // no known format, or the toolkit failed
}  // namespace office_signing

// The XML file signing core (within /fileSign, /signAndUpload).
namespace xml_file_signing {
inline constexpr ResultCode kFileCopyFailed = u"100301";  // the input file cannot be copied to the work file
inline constexpr ResultCode kNoCertificate = u"100303";   // no certificate after selecting
inline constexpr ResultCode kNotXml = u"100306";          // the work file cannot be loaded as XML
inline constexpr ResultCode kSigningFailed = u"100307";   // building, signing or saving the signature failed
}  // namespace xml_file_signing

// /fileSign.
namespace file_signing {
inline constexpr ResultCode kNoExtension = u"100400";         // the input path has an empty extension
inline constexpr ResultCode kUnknownExtension = u"100401";    // the extension names no known document kind
inline constexpr ResultCode kNameTooLong = u"100402";         // the file name is longer than 100 characters
inline constexpr ResultCode kWorkFileNotDeleted = u"100405";  // the work file cannot be deleted after the copy
inline constexpr ResultCode kOutputCopyFailed = u"100406";    // the signed file cannot be copied to outputFile
inline constexpr ResultCode kBadSession = u"100502";          // session check failed
}  // namespace file_signing

// /OpenFile, /SaveFile.
namespace file_dialogs {
inline constexpr ResultCode kOpenCancelled = u"100600";  // the open dialog was cancelled or failed
inline constexpr ResultCode kSaveCancelled = u"100601";  // the save dialog was cancelled or failed
}  // namespace file_dialogs

// /getCert2SignFile.
namespace cert_to_sign_file {
inline constexpr ResultCode kBadSession = u"100700";     // session check failed
inline constexpr ResultCode kNoCertificate = u"100701";  // no certificate selected
}  // namespace cert_to_sign_file

// /signXMLData.
namespace xml_data_signing {
inline constexpr ResultCode kBadSession = u"100800";     // session check failed
inline constexpr ResultCode kNotXml = u"100801";         // the decoded data is not an XML document
inline constexpr ResultCode kNoCertificate = u"100802";  // no certificate after selecting
inline constexpr ResultCode kSigningFailed = u"100805";  // building, signing or saving the signature failed
}  // namespace xml_data_signing

// /uploadFTP.
namespace upload_ftp {
inline constexpr ResultCode kBadSession = u"101000";      // session check failed
inline constexpr ResultCode kFileCopyFailed = u"101002";  // no temporary copy made, or the user refused to send it
inline constexpr ResultCode kCopyUnreadable = u"101003";  // the temporary copy cannot be opened or measured
inline constexpr ResultCode kTransferFailed = u"101004";  // the FTP transfer failed
}  // namespace upload_ftp

// /uploadHTTP.
namespace upload_http {
inline constexpr ResultCode kBadSession = u"101100";      // session check failed
inline constexpr ResultCode kFileCopyFailed = u"101102";  // no temporary copy made, or the user refused to send it
inline constexpr ResultCode kCopyUnreadable = u"101103";  // the temporary copy cannot be opened or read
inline constexpr ResultCode kTransferFailed = u"101104";  // the HTTP transfer failed
}  // namespace upload_http

// /setUploadInfo, /setTimeVerify, /configOCSP.
namespace settings {
inline constexpr ResultCode kBadSession = u"101200";  // session check failed
inline constexpr ResultCode kBadTime = u"101201";     // timeServer is not 14 characters long
}  // namespace settings

// /signAndUpload; the signing cores' own codes pass through unchanged.
namespace sign_and_upload {
inline constexpr ResultCode kNoExtension = u"100400";           // the input path has an empty extension
inline constexpr ResultCode kUnknownExtension = u"100401";      // the extension names no known document kind
inline constexpr ResultCode kNameTooLong = u"100402";           // the file name is longer than 100 characters
inline constexpr ResultCode kTooLarge = u"100403";              // the signed file is larger than the upload size limit
inline constexpr ResultCode kNoUploadUrl = u"100404";           // no upload address recorded
inline constexpr ResultCode kSignedFileUnreadable = u"100405";  // signed file unreadable, or input refused by the user
inline constexpr ResultCode kTransferFailed = u"100406";        // the HTTP transfer failed
inline constexpr ResultCode kBadSession = u"101300";            // session check failed
}  // namespace sign_and_upload

}  // namespace codes
}  // namespace sealdesk
