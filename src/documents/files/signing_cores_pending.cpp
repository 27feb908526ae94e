#include "documents/files/signing_cores.h"

#include "base/result_codes.h"

namespace sealdesk {

// No PDF or XML signer in this build yet: each kind answers its core's own
// "the signing failed".
std::u16string sign_pdf_file_invisible(const std::string&, const std::string&) {
    return std::u16string(codes::pdf_signing::kToolkitError);
}

std::u16string sign_xml_file(bool, const std::string&, const std::string&, const std::string&) {
    return std::u16string(codes::xml_file_signing::kSigningFailed);
}

}  // namespace sealdesk
