// How the Office signing steps report a failure: the result code the core
// answers with, and a line for standard output when the code calls for one.
#pragma once

#include <stdexcept>
#include <string>

#include "base/result_codes.h"

namespace sealdesk::office {

class OfficeError : public std::runtime_error {
public:
    OfficeError(ResultCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    ResultCode code() const { return code_; }

private:
    ResultCode code_;
};

// The document is encrypted: nothing of it can be signed.
[[noreturn]] inline void raise_encrypted(const std::string& what) {
    throw OfficeError(codes::office_signing::kEncrypted, what);
}
// The document is readable but holds something the signature cannot cover
// (a part without a content type, a relationship to a part that is missing).
[[noreturn]] inline void raise_not_signable(const std::string& what) {
    throw OfficeError(codes::office_signing::kNotSignable, what);
}
// Damaged, truncated, not a document of a known format, or the signing failed.
[[noreturn]] inline void raise_failed(const std::string& what) {
    throw OfficeError(codes::office_signing::kSigningFailed, what);
}

}  // namespace sealdesk::office
