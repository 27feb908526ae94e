#include "documents/files/signing_cores.h"
namespace sealdesk {
std::u16string sign_pdf_file_invisible(const std::string&, const std::string&) { return u"100107"; }
std::u16string sign_xml_file(bool, const std::string&, const std::string&, const std::string&) { return u"100307"; }
}  // namespace sealdesk
