// Base64 with the RFC 4648 alphabet and "=" padding.
//
// Documents of several megabytes pass through here both ways on every XML
// signing, so both directions work a whole group of four characters at a
// time through lookup tables and write into storage sized once up front.
#include <array>

#include "text/text.h"

namespace sealdesk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::size_t kWrapColumns = 64;

// Characters outside the alphabet map to kNotSextet.
constexpr std::uint8_t kNotSextet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_sextets() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kNotSextet;
    for (std::size_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr std::array<std::uint8_t, 256> kSextets = make_sextets();

int sextet(char c) {
    const std::uint8_t v = kSextets[static_cast<unsigned char>(c)];
    return v == kNotSextet ? -1 : v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Writes the characters of `size` bytes at `out`, which has room for
// (size + 2) / 3 * 4 of them.
void encode_into(const std::uint8_t* p, std::size_t size, char* out) {
    std::size_t i = 0;
    for (; size - i >= 3; i += 3) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 0x3F];
        out[2] = kAlphabet[(v >> 6) & 0x3F];
        out[3] = kAlphabet[v & 0x3F];
        out += 4;
    }
    if (i == size) return;
    // One or two bytes left: n bytes give n + 1 characters; "=" fills the
    // group up to four.
    const bool two = size - i == 2;
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (two ? std::uint32_t{p[i + 1]} << 8 : 0u);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 0x3F];
    out[2] = two ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out[3] = '=';
}

}  // namespace

std::string base64_encode(const void* data, std::size_t size) {
    std::string out((size + 2) / 3 * 4, '\0');
    encode_into(static_cast<const std::uint8_t*>(data), size, out.data());
    return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::string base64_encode(const Bytes& bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::string base64_encode_wrapped(const void* data, std::size_t size) {
    const std::size_t flat = (size + 2) / 3 * 4;
    if (flat <= kWrapColumns) return base64_encode(data, size);
    // A full line is 64 characters from 48 bytes; lines are joined by "\n".
    constexpr std::size_t kLineBytes = kWrapColumns / 4 * 3;
    std::string out(flat + (flat - 1) / kWrapColumns, '\0');
    const auto* p = static_cast<const std::uint8_t*>(data);
    char* at = out.data();
    for (std::size_t done = 0; done < size; done += kLineBytes) {
        if (done != 0) *at++ = '\n';
        const std::size_t take = size - done < kLineBytes ? size - done : kLineBytes;
        encode_into(p + done, take, at);
        at += (take + 2) / 3 * 4;
    }
    return out;
}

std::string base64_encode_wrapped(const Bytes& bytes) { return base64_encode_wrapped(bytes.data(), bytes.size()); }

Bytes base64_decode(std::string_view text) {
    // Every four characters give at most three bytes.
    Bytes out(text.size() / 4 * 3);
    std::uint8_t* const begin = out.data();
    std::uint8_t* at = begin;
    const char* c = text.data();
    const char* const end = c + text.size();

    std::uint32_t quad[4];
    int filled = 0;         // characters of the current group of four
    int padding = 0;        // "=" characters seen in the current group
    bool finished = false;  // a padded group ended the data
    while (c != end) {
        // Whole groups of four alphabet characters, the bulk of any input.
        // A group that holds anything else (white space, padding, a stray
        // character) goes to the careful loop below, which starts at a group
        // boundary just as it would have from the beginning and hands back
        // at the next one.
        while (!finished && end - c >= 4) {
            const std::uint32_t a = kSextets[static_cast<unsigned char>(c[0])];
            const std::uint32_t b = kSextets[static_cast<unsigned char>(c[1])];
            const std::uint32_t d = kSextets[static_cast<unsigned char>(c[2])];
            const std::uint32_t e = kSextets[static_cast<unsigned char>(c[3])];
            if (((a | b | d | e) & 0xC0) != 0) break;
            const std::uint32_t v = (a << 18) | (b << 12) | (d << 6) | e;
            at[0] = static_cast<std::uint8_t>(v >> 16);
            at[1] = static_cast<std::uint8_t>(v >> 8);
            at[2] = static_cast<std::uint8_t>(v);
            at += 3;
            c += 4;
        }
        for (bool group_done = false; c != end && !group_done; ++c) {
            if (is_space(*c)) continue;
            if (finished) throw bad_base64();  // nothing may follow the padding
            if (*c == '=') {
                // Padding only in the third or fourth place of a group.
                if (filled < 2) throw bad_base64();
                ++padding;
                quad[filled++] = 0;
            } else {
                const int v = sextet(*c);
                if (v < 0 || padding != 0) throw bad_base64();
                quad[filled++] = static_cast<std::uint32_t>(v);
            }
            if (filled == 4) {
                const std::uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
                *at++ = static_cast<std::uint8_t>(v >> 16);
                if (padding < 2) *at++ = static_cast<std::uint8_t>(v >> 8);
                if (padding < 1) *at++ = static_cast<std::uint8_t>(v);
                finished = padding != 0;
                filled = 0;
                padding = 0;
                group_done = true;
            }
        }
    }
    if (filled != 0) throw bad_base64();  // incomplete last group
    out.resize(static_cast<std::size_t>(at - begin));
    return out;
}

}  // namespace sealdesk
