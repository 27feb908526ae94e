// Until the PDF and XML cores land: their entry points as the dispatcher
// calls them.
#pragma once
#include <string>
namespace sealdesk {
std::u16string sign_pdf_file_invisible(const std::string& input, const std::string& work);
std::u16string sign_xml_file(bool xades, const std::string& input, const std::string& work, const std::string& tag);
}  // namespace sealdesk
