// make_ufm FONT.ttf OUT.ufm
//
// Writes the metrics file the signature font is read with: key lines
// (FontName, Weight, ItalicAngle, IsFixedPitch, FontBBox, Ascender,
// Descender, CapHeight) and one glyph line per character of the font's
// Unicode map,
//   U c ; WX w ; N name ; G g ; B llx lly urx ury ;
// with widths and boxes in 1/1000 em, and a .notdef line for glyph 0
// (U -1). Run by the build, so the metrics always match the font shipped.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

struct Library {
    FT_Library handle = nullptr;
    ~Library() {
        if (handle) FT_Done_FreeType(handle);
    }
};

struct Face {
    FT_Face handle = nullptr;
    ~Face() {
        if (handle) FT_Done_Face(handle);
    }
};

long em(FT_Face face, long units) { return std::lround(static_cast<double>(units) * 1000.0 / face->units_per_EM); }

// A glyph name without spaces (tokens are split at spaces).
std::string glyph_name(FT_Face face, FT_UInt glyph, FT_ULong code) {
    char buffer[128] = {};
    if (FT_HAS_GLYPH_NAMES(face) && FT_Get_Glyph_Name(face, glyph, buffer, sizeof buffer) == 0 && buffer[0]) {
        std::string name = buffer;
        for (char& c : name)
            if (c == ' ' || c == ';') c = '_';
        return name;
    }
    char made[32];
    std::snprintf(made, sizeof made, code <= 0xFFFF ? "uni%04lX" : "u%06lX", static_cast<unsigned long>(code));
    return made;
}

// Advance and box of one glyph, in 1/1000 em.
bool glyph_metrics(FT_Face face, FT_UInt glyph, long& width, long box[4]) {
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return false;
    const FT_Glyph_Metrics& m = face->glyph->metrics;
    width = em(face, m.horiAdvance);
    box[0] = em(face, m.horiBearingX);
    box[1] = em(face, m.horiBearingY - m.height);
    box[2] = em(face, m.horiBearingX + m.width);
    box[3] = em(face, m.horiBearingY);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_ufm FONT.ttf OUT.ufm\n";
        return 2;
    }
    Library library;
    Face face;
    if (FT_Init_FreeType(&library.handle) != 0 || FT_New_Face(library.handle, argv[1], 0, &face.handle) != 0) {
        std::cerr << "make_ufm: cannot read " << argv[1] << "\n";
        return 1;
    }
    if (!FT_IS_SFNT(face.handle) || face.handle->units_per_EM == 0 ||
        FT_Select_Charmap(face.handle, FT_ENCODING_UNICODE) != 0) {
        std::cerr << "make_ufm: " << argv[1] << " is not a TrueType font with a Unicode map\n";
        return 1;
    }
    FT_Face f = face.handle;
    const char* ps_name = FT_Get_Postscript_Name(f);
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
    const auto* post = static_cast<const TT_Postscript*>(FT_Get_Sfnt_Table(f, FT_SFNT_POST));

    std::string out;
    out += "StartFontMetrics 4.1\n";
    out += std::string("FontName ") + (ps_name ? ps_name : "FontUnicode") + "\n";
    const int weight_class = os2 ? os2->usWeightClass : 400;
    out += std::string("Weight ") +
           (weight_class >= 900   ? "Black"
            : weight_class >= 700 ? "Bold"
            : weight_class >= 500 ? "Medium"
                                  : "Regular") +
           "\n";
    const double italic = post ? post->italicAngle / 65536.0 : 0.0;
    char line[256];
    std::snprintf(line, sizeof line, "ItalicAngle %.1f\n", italic);
    out += line;
    out += std::string("IsFixedPitch ") + (FT_IS_FIXED_WIDTH(f) ? "true" : "false") + "\n";
    std::snprintf(line, sizeof line, "FontBBox %ld %ld %ld %ld\n", em(f, f->bbox.xMin), em(f, f->bbox.yMin),
                  em(f, f->bbox.xMax), em(f, f->bbox.yMax));
    out += line;
    out += "Ascender " + std::to_string(em(f, f->ascender)) + "\n";
    out += "Descender " + std::to_string(em(f, f->descender)) + "\n";
    if (os2 && os2->version >= 2 && os2->sCapHeight > 0)
        out += "CapHeight " + std::to_string(em(f, os2->sCapHeight)) + "\n";
    out += "StartCharMetrics\n";

    long width = 0;
    long box[4] = {0, 0, 0, 0};
    if (glyph_metrics(f, 0, width, box)) {
        std::snprintf(line, sizeof line, "U -1 ; WX %ld ; N .notdef ; G 0 ; B %ld %ld %ld %ld ;\n", width, box[0],
                      box[1], box[2], box[3]);
        out += line;
    }
    FT_UInt glyph = 0;
    for (FT_ULong code = FT_Get_First_Char(f, &glyph); glyph != 0; code = FT_Get_Next_Char(f, code, &glyph)) {
        if (!glyph_metrics(f, glyph, width, box)) continue;
        std::snprintf(line, sizeof line, "U %lu ; WX %ld ; N %s ; G %u ; B %ld %ld %ld %ld ;\n",
                      static_cast<unsigned long>(code), width, glyph_name(f, glyph, code).c_str(), glyph, box[0],
                      box[1], box[2], box[3]);
        out += line;
    }
    out += "EndCharMetrics\nEndFontMetrics\n";

    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out;
    file.close();
    if (!file) {
        std::cerr << "make_ufm: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
