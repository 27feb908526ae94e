#include "state/session.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "state/service_state.h"
#include "text/text.h"

namespace sealdesk {
std::u16string make_session_token(std::int64_t seconds) {
    // The same sequence as srand(seconds) and rand(), on a private state so
    // that no other thread's draws interleave.
    char state[128] = {};
    random_data data{};
    initstate_r(static_cast<unsigned>(seconds), state, sizeof state, &data);
    std::u16string token;
    for (int i = 0; i < 16; ++i) {
        std::int32_t value = 0;
        random_r(&data, &value);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(value) & 0xFFu);
        token += ascii_to_wide(hex);
    }
    return token;
}

std::u16string new_session() {
    std::time_t now = std::time(nullptr);
    std::u16string token = make_session_token(static_cast<std::int64_t>(now));
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_min += 30;
    std::int64_t expiry = static_cast<std::int64_t>(std::mktime(&local));
    service_state().write([&](ServiceStateData& data) { data.session = {token, expiry}; });
    return token;
}

bool check_session(std::string_view session_id) {
    const Session session = service_state().read([](const ServiceStateData& data) { return data.session; });
    if (session.expiry - static_cast<std::int64_t>(std::time(nullptr)) < 0) return false;
    std::u16string wide;
    try {
        wide = from_utf8(session_id);
    } catch (const bad_conversion&) {
        return false;
    }
    return !wide.empty() && wide == session.token;
}

void reset_session() {
    service_state().write([](ServiceStateData& data) { data.session = {}; });
}

void set_session_expiry_for_test(std::int64_t expiry) {
    service_state().write([expiry](ServiceStateData& data) { data.session.expiry = expiry; });
}

}  // namespace sealdesk
