// Signing an Office document in place: the core behind "/fileSign" and
// "/signAndUpload" for docx, xlsx, doc, xls, odt and ods files. The format
// is taken from the content, not the name, in this order: Office Open XML
// package, XPS package, binary Office (compound) file, OpenDocument package.
#pragma once

#include <string>

namespace sealdesk {

// Copies `input_path` to `work_path` (both UTF-8) and signs the copy there
// with the selected certificate, selecting one first when needed. Answers
// "0" or the code: 100201 input not copied, 100203 no certificate, 100202
// encrypted (with a line on standard output), 100206 not signable, 100207
// no known format or signing failed. On failure the work file may hold
// anything; the caller removes it.
std::u16string sign_office_file(const std::string& input_path, const std::string& work_path);

}  // namespace sealdesk
