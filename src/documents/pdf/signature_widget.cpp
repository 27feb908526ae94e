#include "documents/pdf/signature_widget.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "documents/pdf/pdf_syntax.h"
#include "text/text.h"

namespace sealdesk::pdf {
namespace {

// x or y of the box: the page's corner when it lies further up or right.
int corner(int offset, double page) {
    if (static_cast<double>(offset) >= page) return offset;
    const double t = std::trunc(page);
    if (t > 2147483647.0) return 2147483647;
    if (t < -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(t);
}

int truncate(double value) { return corner(-2147483647 - 1, value); }

// The case mapping of the "C.UTF-8" locale: full Unicode simple mappings in
// glibc, independent of the user's locale and of the process's locale.
locale_t unicode_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t to_upper(char32_t c) {
    const locale_t locale = unicode_locale();
    if (locale) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
    return c >= 'a' && c <= 'z' ? c - 32 : c;
}

std::string hex_units(const std::u16string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "<";
    for (char16_t unit : text)
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
    out += ">";
    return out;
}

// The line for the standard font: Latin-1 as is, anything else "?".
std::string latin1(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) out += unit < 0x100 ? static_cast<char>(unit) : '?';
    return literal(out);
}

// A /W array: runs of consecutive CIDs as "first [w w w]".
std::string width_array(const std::vector<std::pair<int, int>>& widths) {
    std::map<int, int> by_cid;
    for (auto [cid, width] : widths) by_cid.emplace(cid, width);
    std::string out = "[";
    int expected = -2;
    for (auto [cid, width] : by_cid) {
        if (cid != expected) {
            if (expected != -2) out += "]";
            out += " " + std::to_string(cid) + " [";
        } else {
            out += " ";
        }
        out += std::to_string(width);
        expected = cid + 1;
    }
    if (expected != -2) out += "]";
    out += " ]";
    return out;
}

// A CMap mapping each code unit the box shows to itself, so that text
// extraction and search read the signer's name.
std::string to_unicode_cmap(const std::vector<WidgetText>& lines) {
    std::set<char16_t> used;
    for (const WidgetText& line : lines)
        for (char16_t unit : line.text)
            if (unit < 0xD800 || unit > 0xDFFF) used.insert(unit);
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<char16_t> units(used.begin(), used.end());
    for (std::size_t i = 0; i < units.size(); i += 100) {
        const std::size_t n = std::min<std::size_t>(100, units.size() - i);
        out += std::to_string(n) + " beginbfchar\n";
        for (std::size_t j = i; j < i + n; ++j) {
            const std::string hex = hex_units(std::u16string(1, units[j]));
            out += hex + " " + hex + "\n";
        }
        out += "endbfchar\n";
    }
    out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return out;
}

std::string color_space(int components) {
    switch (components) {
    case 1: return "/DeviceGray";
    case 4: return "/DeviceCMYK";
    default: return "/DeviceRGB";
    }
}

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

// The four font objects (and their streams); answers the Type0 font's number.
int write_font(IncrementalUpdate& update, const UnicodeFont& font, const std::vector<WidgetText>& lines) {
    const FontMetrics& m = font.metrics;
    const int type0 = update.reserve(), cid_font = update.reserve(), system_info = update.reserve(),
              descriptor = update.reserve(), program = update.reserve(), glyph_map = update.reserve(),
              to_unicode = update.reserve();
    const std::string font_name = name(m.font_name);
    update.put(type0, "<< /Type /Font /Subtype /Type0 /BaseFont " + font_name +
                          " /Encoding /Identity-H /DescendantFonts [" + ref(cid_font) + "] /ToUnicode " +
                          ref(to_unicode) + " >>");
    update.put(cid_font, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + font_name + " /CIDSystemInfo " +
                             ref(system_info) + " /FontDescriptor " + ref(descriptor) + " /W " + width_array(m.widths) +
                             " /CIDToGIDMap " + ref(glyph_map) + " >>");
    update.put(system_info, "<< /Registry (Adobe) /Ordering (UCS) /Supplement 0 >>");
    update.put(descriptor, "<< /Type /FontDescriptor /FontName " + font_name + " /Flags " + std::to_string(m.flags) +
                               " /ItalicAngle " + std::to_string(m.italic_angle) + " /Ascent " +
                               std::to_string(m.ascent) + " /Descent " + std::to_string(m.descent) + " /CapHeight " +
                               std::to_string(m.cap_height) + " /XHeight " + std::to_string(m.x_height) + " /StemV " +
                               std::to_string(m.stem_v) + " /FontBBox [" + std::to_string(m.bbox[0]) + " " +
                               std::to_string(m.bbox[1]) + " " + std::to_string(m.bbox[2]) + " " +
                               std::to_string(m.bbox[3]) + "] /MissingWidth " + std::to_string(m.missing_width) +
                               " /FontFile2 " + ref(program) + " >>");
    update.put_stream(program, "<< /Filter /FlateDecode /Length1 " + std::to_string(font.program->size()) + " >>",
                      *font.program_deflated);
    update.put_stream(glyph_map, "<< /Filter /FlateDecode >>", font.glyph_map_deflated);
    update.put_stream(to_unicode, "<< >>", to_unicode_cmap(lines));
    return type0;
}

}  // namespace

std::optional<Logo> jfif_logo(std::string data) {
    const auto byte = [&data](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    if (data.size() < 11 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(2) != 0xFF || byte(3) != 0xE0 ||
        data.compare(6, 5, std::string("JFIF\0", 5)) != 0)
        return std::nullopt;
    Logo logo;
    for (std::size_t i = 5; i + 8 < data.size(); ++i) {
        if (byte(i) == 0xFF && byte(i + 1) == 0xC0) {
            logo.height = 256 * byte(i + 5) + byte(i + 6);
            logo.width = 256 * byte(i + 7) + byte(i + 8);
            if (i + 9 < data.size()) logo.components = byte(i + 9);
            break;
        }
    }
    logo.data = std::move(data);
    return logo;
}

std::optional<Logo> read_logo(const std::string& path) {
    // A directory opens as a stream but reads nothing: not a file either.
    struct stat st {};
    std::ifstream in;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
    std::ostringstream data;
    if (in.is_open() && st.st_size > 0) data << in.rdbuf();
    if (!in.is_open() || in.bad()) {
        std::cout << "Unable to open file" << std::endl;
        return std::nullopt;
    }
    return jfif_logo(data.str());
}

SignatureWidget compose_signature_widget(const double lower_left[2], const Placement& placement,
                                         const std::string& logo_path, const std::string& font_base) {
    SignatureWidget widget;
    widget.logo = read_logo(logo_path);
    widget.rect.x = corner(placement.offset_x, lower_left[0]);
    widget.rect.y = corner(placement.offset_y, lower_left[1]);
    // Wrapping is defined in 64 bits and clamped: a page's number, not UB.
    widget.rect.width = static_cast<int>(std::min<long long>(static_cast<long long>(placement.width) + 25, 2147483647));
    widget.rect.height = placement.height;
    widget.font = load_unicode_font(font_base);
    return widget;
}

SignatureWidget compose_signature_widget(const double lower_left[2], const std::string& font_base) {
    SignatureWidget widget;
    widget.rect = {truncate(lower_left[0]), truncate(lower_left[1]), 300, 30};
    widget.font = load_unicode_font(font_base);
    return widget;
}

std::u16string signing_time_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[20];
    if (std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local) == 0) return {};
    return ascii_to_wide(text);
}

void add_signature_text(SignatureWidget& widget, const std::u16string& signer, std::time_t signing_time) {
    widget.lines.push_back({u"Signed By:" + signer, 5, 20, 7});
    widget.lines.push_back({u"Signing Time:" + signing_time_text(signing_time), 5, 5, 7});
}

std::u16string signer_display_name(const std::u16string& dn) {
    std::u16string name;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = dn.find(u',', start);
        const std::u16string part =
            dn.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start);
        const std::size_t cn = part.find(u"CN=");
        if (cn != std::u16string::npos) {
            name = part.substr(cn + 3);
            break;
        }
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    std::u16string upper;
    upper.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        }
        const char32_t u = to_upper(c);
        if (u >= 0x10000) {
            upper += static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10));
            upper += static_cast<char16_t>(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            upper += static_cast<char16_t>(u);
        }
    }
    return upper;
}

std::string appearance_content(const SignatureWidget& widget) {
    std::string out;
    if (widget.logo)
        out += "q " + std::to_string(widget.logo->width) + " 0 0 " + std::to_string(widget.logo->height) +
               " 25 0 cm /Im0 Do Q\n";
    if (!widget.lines.empty()) out += "1.0 0.0 0.0 rg\r\n";
    for (const WidgetText& line : widget.lines) {
        out += "BT " + std::string(widget.font ? "/T1_0 " : "/F0 ") + std::to_string(line.size) + " Tf " +
               std::to_string(line.x) + " " + std::to_string(line.y) + " Td " +
               (widget.font ? hex_units(line.text) : latin1(line.text)) + " Tj ET\n";
    }
    return out;
}

int write_appearance(IncrementalUpdate& update, const SignatureWidget& widget) {
    const int form = update.reserve();
    std::string resources;
    if (!widget.lines.empty()) {
        if (widget.font) {
            resources += " /Font << /T1_0 " + ref(write_font(update, *widget.font, widget.lines)) + " >>";
        } else {
            resources +=
                " /Font << /F0 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >>";
        }
    }
    // A logo of no size would draw nothing and is no valid image: left out.
    if (widget.logo && widget.logo->width > 0 && widget.logo->height > 0) {
        const int image = update.reserve();
        update.put_stream(image,
                          "<< /Type /XObject /Subtype /Image /Width " + std::to_string(widget.logo->width) +
                              " /Height " + std::to_string(widget.logo->height) + " /ColorSpace " +
                              color_space(widget.logo->components) + " /BitsPerComponent 8 /Filter /DCTDecode >>",
                          widget.logo->data);
        resources += " /XObject << /Im0 " + ref(image) + " >>";
    }
    SignatureWidget drawn = widget;
    if (drawn.logo && (drawn.logo->width <= 0 || drawn.logo->height <= 0)) drawn.logo.reset();
    update.put_stream(form,
                      "<< /Type /XObject /Subtype /Form /BBox [0 0 " + std::to_string(widget.rect.width) + " " +
                          std::to_string(widget.rect.height) + "] /Resources <<" + resources + " >> >>",
                      appearance_content(drawn));
    return form;
}

}  // namespace sealdesk::pdf
