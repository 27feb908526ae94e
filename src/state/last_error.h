// The last-error text: the latest result code (six digits) or, for a few
// operations, a result text. Pages read it with "/getLastErr" after an
// operation answered with an empty body. It lives in the service state; every
// read and write is a whole copy under the state's lock, so a reader sees the
// old or the new text, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "base/result_codes.h"

namespace sealdesk {

// Empties the text, then writes `text`.
void last_error_set(std::u16string_view text);
std::u16string last_error_get();

// The result convention of a failing operation: writes the six-digit code and
// returns it as a number, e.g. `return fail_with(result, codes::certificate_info::kBadSession);`.
// `result` (the response body) is emptied.
int fail_with(std::string& result, ResultCode code);

}  // namespace sealdesk
