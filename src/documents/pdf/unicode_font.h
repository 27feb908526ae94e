// The signature font: a TrueType font program and its metrics file (.ufm),
// turned into the four objects of a composite PDF font (Type0 over a
// CIDFontType2 with Identity-H, so that a text's UTF-16 code units are its
// character codes).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sealdesk::pdf {

// What the metrics file says about the font, as the font descriptor and the
// CID font carry it.
struct FontMetrics {
    std::string font_name;
    int flags = 32;  // non-symbolic; +64 italic, +1 fixed pitch
    int italic_angle = 0;
    int ascent = 0, descent = 0, cap_height = 0, x_height = 0, stem_v = 0;
    int bbox[4] = {0, 0, 0, 0};
    int missing_width = 0;
    // (CID, width in 1/1000 em) in the order of the file.
    std::vector<std::pair<int, int>> widths;
    // CIDToGIDMap: two bytes per code point 0..65535, high byte first.
    std::vector<std::uint8_t> glyph_map = std::vector<std::uint8_t>(131072, 0);
};

// Reads a metrics file. Lines are cut of trailing spaces, tabs, CR and LF
// and split at single spaces (two spaces give an empty token). Glyph lines
// "U c ; WX w ; N name ; G g ; B llx lly urx ury ;" map c to g (when
// 0 <= c < 65535 and g > 0) and record c's width; the .notdef line sets the
// missing width; key lines set the descriptor's values. A number that cannot
// be read (no digits, or out of range) leaves what that line would have set
// untouched: the line is skipped as far as it needs that number.
FontMetrics parse_metrics(std::istream& in);

// The font as the signature uses it: metrics and the whole .ttf program.
struct UnicodeFont {
    FontMetrics metrics;
    std::shared_ptr<const std::string> program;  // the .ttf bytes
    // The same bytes deflated, for /FontFile2 (kept with the font so that
    // a font used for many signings is compressed once).
    std::shared_ptr<const std::string> program_deflated;
    std::string glyph_map_deflated;
};

// Loads base_path + ".ttf" and base_path + ".ufm". When a file cannot be
// opened, writes "Unable to open file: " and its path as one line to
// standard output and answers none: the box then has no font and no text.
// Fonts already loaded are shared (same files, same size and time).
std::shared_ptr<const UnicodeFont> load_unicode_font(const std::string& base_path);

// The folder "fonts" beside the program, with "FontUnicode": the base path
// of the signature font.
std::string font_base_path();

// zlib's deflate of `data` (FlateDecode).
std::string deflate(const std::string& data);

}  // namespace sealdesk::pdf
