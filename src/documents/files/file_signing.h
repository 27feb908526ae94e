// "/fileSign": signs a file on the user's disk by the kind its name gives
// (pdf, docx/doc/xls/xlsx/odt/ods, xml) and writes the signed copy to a
// second path.
#pragma once

#include <string>

namespace sealdesk {

// The route: session check ("100502"), then sign_file_by_type. On success
// the last-error text and the answer are the output path.
int file_sign(std::string& result, const std::string& input_file, const std::string& output_file,
              const std::string& xml_sign_type, const std::string& tag_xml_data, const std::string& session_id);

// Signs `input` by its extension into a work file of the process's private
// folder, then copies that to `output`. Answers "0" or the code: 100400 no
// extension, 100401 unknown kind, 100402 file name over 100 characters,
// the core's code, 100406 output not written, 100405 work file not removed.
// The output is written whole or not at all; the work file never outlives
// the call.
std::u16string sign_file_by_type(bool xades, const std::u16string& input, const std::u16string& output,
                                 const std::u16string& tag);

// The lower-case extension of a path as the dispatcher reads it: the text
// after the last "." (the whole path when there is none).
std::string path_extension(const std::string& utf8_path);

// Writes `source` to `destination` whole or not at all: a temporary file
// beside the destination, renamed over it. False when that fails (the
// destination is then as it was).
bool copy_whole_file(const std::string& source, const std::string& destination);

}  // namespace sealdesk
