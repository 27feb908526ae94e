#include "platform/requester.h"

#include "text/text.h"

namespace sealdesk::platform {
namespace {

// Longer origins than this are cut: the line must fit a dialog.
constexpr std::size_t kMaxShown = 120;

thread_local const Requester* t_current = nullptr;

// Characters that would break the one line, or reorder what follows them
// so that one origin could pose as another.
bool hidden_or_reordering(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F;
}

}  // namespace

std::u16string requester_text(const Requester& requester) {
    std::u16string wide;
    try {
        wide = from_utf8(requester.origin);
    } catch (const bad_conversion&) {
        // Not UTF-8: shown byte for byte rather than not at all.
        for (unsigned char c : requester.origin) wide.push_back(static_cast<char16_t>(c));
    }
    std::u16string shown;
    for (char16_t c : wide)
        if (!hidden_or_reordering(c)) shown.push_back(c);
    if (shown.size() > kMaxShown) {
        shown.resize(kMaxShown - 1);
        if (shown.back() >= 0xD800 && shown.back() <= 0xDBFF) shown.pop_back();  // half a pair
        shown += u"\u2026";
    }
    if (shown.empty()) return u"a program on this computer";
    return shown;
}

const Requester& current_requester() {
    static const Requester none;
    return t_current ? *t_current : none;
}

RequesterScope::RequesterScope(Requester requester) : requester_(std::move(requester)), previous_(t_current) {
    t_current = &requester_;
}

RequesterScope::~RequesterScope() { t_current = previous_; }

}  // namespace sealdesk::platform
