#include "documents/pdf/unicode_font.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/program_folder.h"

namespace sealdesk::pdf {
namespace {

// A decimal integer with an optional sign, the whole token; none otherwise.
std::optional<int> integer(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return std::nullopt;
    return value;
}

std::optional<double> real(const std::string& token) {
    if (token.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::vector<std::string> split_at_spaces(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = line.find(' ', start);
        tokens.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return tokens;
}

void glyph_line(FontMetrics& m, const std::vector<std::string>& t) {
    if (t.size() < 11) return;
    const std::optional<int> c = integer(t[1]);
    const std::optional<int> w = integer(t[4]);
    const std::optional<int> g = integer(t[10]);
    if (c && *c >= 0) {
        if (*c < 65535 && g && *g > 0 && w) {
            m.glyph_map[2 * static_cast<std::size_t>(*c)] = static_cast<std::uint8_t>((*g >> 8) & 0xFF);
            m.glyph_map[2 * static_cast<std::size_t>(*c) + 1] = static_cast<std::uint8_t>(*g & 0xFF);
            m.widths.emplace_back(*c, *w);
        }
        if (t.size() > 13 && *c == 88)
            if (std::optional<int> x = integer(t[13])) m.x_height = *x;
    }
    if (t[7] == ".notdef" && m.missing_width == 0 && w) m.missing_width = *w;
}

void key_line(FontMetrics& m, const std::vector<std::string>& t) {
    const std::string& key = t[0];
    auto set = [&t](int& field) {
        if (std::optional<int> v = integer(t[1])) field = *v;
    };
    if (key == "FontName") {
        m.font_name = t[1];
    } else if (key == "Weight") {
        if (m.stem_v == 0) {
            std::string weight = t[1];
            for (char& ch : weight) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            m.stem_v = weight == "bold" || weight == "black" ? 120 : 70;
        }
    } else if (key == "ItalicAngle") {
        if (std::optional<double> v = real(t[1])) {
            // Truncated toward zero; angles beyond an int are not angles.
            if (*v > -360 && *v < 360) m.italic_angle = static_cast<int>(*v);
            if (m.italic_angle != 0) m.flags += 64;
        }
    } else if (key == "Ascender") {
        set(m.ascent);
    } else if (key == "Descender") {
        set(m.descent);
    } else if (key == "IsFixedPitch") {
        if (t[1] == "true") m.flags += 1;
    } else if (key == "FontBBox") {
        if (t.size() < 5) return;
        int box[4];
        for (int i = 0; i < 4; ++i) {
            std::optional<int> v = integer(t[1 + i]);
            if (!v) return;
            box[i] = *v;
        }
        for (int i = 0; i < 4; ++i) m.bbox[i] = box[i];
    } else if (key == "CapHeight") {
        set(m.cap_height);
    } else if (key == "StdVW") {
        set(m.stem_v);
    }
}

struct FileStamp {
    off_t size = -1;
    time_t mtime = 0;
    long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct CachedFont {
    FileStamp ttf, ufm;
    std::shared_ptr<const UnicodeFont> font;
};

std::mutex g_cache_lock;
std::map<std::string, CachedFont> g_cache;

}  // namespace

FontMetrics parse_metrics(std::istream& in) {
    FontMetrics m;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\n' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> tokens = split_at_spaces(line);
        if (tokens.size() < 2) continue;
        if (tokens[0] == "U")
            glyph_line(m, tokens);
        else
            key_line(m, tokens);
    }
    if (m.missing_width == 0) m.missing_width = 600;
    return m;
}

std::string deflate(const std::string& data) {
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string font_base_path() {
    const std::string folder = platform::program_folder();
    return (folder == "/" ? "" : folder) + "/fonts/FontUnicode";
}

std::shared_ptr<const UnicodeFont> load_unicode_font(const std::string& base_path) {
    const std::string ttf_path = base_path + ".ttf";
    const std::string ufm_path = base_path + ".ufm";
    std::optional<FileStamp> ttf_stamp = stamp(ttf_path);
    std::optional<FileStamp> ufm_stamp = stamp(ufm_path);
    if (ttf_stamp && ufm_stamp) {
        std::lock_guard<std::mutex> hold(g_cache_lock);
        auto it = g_cache.find(base_path);
        if (it != g_cache.end() && it->second.ttf == *ttf_stamp && it->second.ufm == *ufm_stamp) return it->second.font;
    }

    std::ifstream ttf(ttf_path, std::ios::binary);
    if (!ttf_stamp || !ttf) {
        std::cout << "Unable to open file: " << ttf_path << std::endl;
        return nullptr;
    }
    std::ostringstream program;
    program << ttf.rdbuf();
    std::ifstream ufm(ufm_path);
    if (!ufm_stamp || !ufm) {
        std::cout << "Unable to open file: " << ufm_path << std::endl;
        return nullptr;
    }
    auto font = std::make_shared<UnicodeFont>();
    font->metrics = parse_metrics(ufm);
    font->program = std::make_shared<const std::string>(program.str());
    font->program_deflated = std::make_shared<const std::string>(deflate(*font->program));
    font->glyph_map_deflated = deflate(std::string(font->metrics.glyph_map.begin(), font->metrics.glyph_map.end()));

    std::lock_guard<std::mutex> hold(g_cache_lock);
    g_cache[base_path] = CachedFont{*ttf_stamp, *ufm_stamp, font};
    return font;
}

}  // namespace sealdesk::pdf
