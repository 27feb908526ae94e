// PDF signing for pages: "/signPDF" (a visible box placed by the page, with
// an optional logo and a reason) and the file-signing core that other
// operations call (a fixed box or an invisible signature).
//
// Both cores copy the input to the work file and sign the copy there with
// the selected certificate (asking for one, and for the token's PIN, when
// needed); the input file is only ever read. The signed copy starts with
// exactly the input's bytes and adds one incremental update, so signatures
// already in the file stay valid. They answer "0" or a six-digit code:
//   100101 the input cannot be copied to the work file
//   100102 the document is encrypted
//   100103 no certificate is selected, even after asking
//   100107 the document cannot be read or signed (damaged, not a PDF, the
//          token refused); the selection is dropped
// The caller copies the work file to its place and removes it, also after
// a failure (platform::WorkFile does both).
#pragma once

#include <string>

namespace sealdesk {

// Visible signature on page `page_index` (from 1; below 1 the first page,
// beyond the document the last), box at (offset_x, offset_y) or the media
// box's corner when that lies further up or right, `width` + 25 wide and
// `height` high; the JFIF logo at `logo_path` (may be empty) and `reason`
// (UTF-8, as received).
std::u16string sign_pdf_placed(int page_index, int offset_x, int offset_y, int width, int height,
                               const std::u16string& input_path, const std::u16string& work_path,
                               const std::u16string& logo_path, const std::string& reason);

// Signature on the first page: a fixed 300 x 30 box at the media box's
// lower-left corner, or none at all when `invisible`. No logo, no reason.
// Writes one "." to standard output at its start, after the copy, after the
// certificate step, after the box and after saving.
std::u16string sign_pdf_file(bool invisible, const std::u16string& input_path, const std::u16string& work_path);

// "/signPDF". On success the answer and the last-error text are the output
// path; on failure the last-error text holds the code: 100900 session,
// 100901 not a ".pdf" input, 100101 a path that is not UTF-8 or a signed
// copy that cannot be written to `output_file`, or the core's code.
int sign_pdf(std::string& result, const std::string& input_file, const std::string& output_file,
             const std::string& logo_file, const std::string& reason, int page_index, int offset_x, int offset_y,
             int width, int height, const std::string& session_id);

}  // namespace sealdesk
