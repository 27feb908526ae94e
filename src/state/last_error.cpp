#include "state/last_error.h"

#include "state/service_state.h"

namespace sealdesk {

void last_error_set(std::u16string_view text) {
    std::u16string copy(text);
    // The old text is freed here, after the lock.
    service_state().write([&copy](ServiceStateData& data) { data.last_error.swap(copy); });
}

std::u16string last_error_get() {
    return service_state().read([](const ServiceStateData& data) { return data.last_error; });
}

int fail_with(std::string& result, ResultCode code) {
    result.clear();
    last_error_set(code);
    int number = 0;
    for (char16_t c : code) {
        if (c < u'0' || c > u'9') return -1;
        number = number * 10 + (c - u'0');
    }
    return number;
}

}  // namespace sealdesk
