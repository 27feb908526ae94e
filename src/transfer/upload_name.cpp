#include "transfer/upload_name.h"

#include <cstdint>
#include <vector>

#include "text/text.h"

namespace sealdesk {

std::string MakeUploadName(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    std::u16string name(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
    fold_accents(name);
    const std::string utf8 = to_utf8(name);
    // Each byte widened with its sign: bytes from 0x80 become values from
    // 0xFFFFFF80, which code_points_to_utf8 drops with its warning.
    std::vector<std::uint32_t> code_points;
    code_points.reserve(utf8.size());
    for (char byte : utf8)
        code_points.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(byte))));
    return code_points_to_utf8(code_points);
}

std::string content_disposition_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace sealdesk
