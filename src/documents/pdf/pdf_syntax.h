// Small pieces of PDF syntax that the signature objects are written with.
// Every function returns the bytes as they go into the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace sealdesk::pdf {

// A name object: "/" and the name, with every byte outside the regular
// characters (delimiters, white space, "#", bytes outside 0x21..0x7E)
// written as #XX, so that any font or field name reads back unchanged.
std::string name(std::string_view text);

// A text string holding exactly `text` (UTF-8): a literal string when the
// text is plain ASCII, otherwise UTF-16BE with its byte order mark in hex.
// Raw UTF-8 in a text string would read as PDFDocEncoding, i.e. mojibake.
// Bytes that are not UTF-8 are kept as a literal string of those bytes.
std::string text_string(std::string_view text);

// A literal string of the bytes, with "\", "(" and ")" escaped and the
// control bytes written as octal escapes.
std::string literal(std::string_view bytes);

// A number with at most four decimals and no exponent ("12", "-0.5").
std::string number(double value);

// A date string "(D:YYYYMMDDHHmmSS+HH'mm')" of the local time of `when`.
std::string date(std::time_t when);

}  // namespace sealdesk::pdf
