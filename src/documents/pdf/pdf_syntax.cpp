#include "documents/pdf/pdf_syntax.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/text.h"

namespace sealdesk::pdf {
namespace {

bool regular(unsigned char c) {
    if (c < 0x21 || c > 0x7E) return false;
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
    case '#': return false;
    default: return true;
    }
}

bool plain_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string name(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "/";
    for (unsigned char c : text) {
        if (regular(c)) {
            out += static_cast<char>(c);
        } else {
            out += '#';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string literal(std::string_view bytes) {
    std::string out = "(";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += ')';
    return out;
}

std::string text_string(std::string_view text) {
    if (plain_ascii(text)) return literal(text);
    std::u16string wide;
    try {
        wide = from_utf8(text);
    } catch (const bad_conversion&) {
        return literal(text);
    }
    std::string hex = "<FEFF";
    hex.reserve(5 + wide.size() * 4 + 1);
    static const char digits[] = "0123456789ABCDEF";
    for (char16_t unit : wide)
        for (int shift = 12; shift >= 0; shift -= 4) hex += digits[(unit >> shift) & 15];
    hex += '>';
    return hex;
}

std::string number(double value) {
    if (!std::isfinite(value)) return "0";
    char text[64];
    const int written = std::snprintf(text, sizeof text, "%.4f", value);
    std::size_t length = written > 0 ? std::min(static_cast<std::size_t>(written), sizeof text - 1) : 0;
    // Trailing zeros and a bare point say nothing (the text is trimmed in
    // place: GCC 12 takes trimming a std::string here for an overlapping copy).
    while (length > 0 && text[length - 1] == '0') --length;
    if (length > 0 && text[length - 1] == '.') --length;
    const std::string_view out(text, length);
    if (out.empty() || out == "-0") return "0";
    return std::string(out);
}

std::string date(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[96];
    std::snprintf(text, sizeof text, "(D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld')", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 3600,
                  (offset % 3600) / 60);
    return text;
}

}  // namespace sealdesk::pdf
