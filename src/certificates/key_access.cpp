#include "certificates/key_access.h"

namespace sealdesk {

SignCore::TElKeyAccess token_key_access(platform::CertificateHandle certificate, platform::KeyUse* outcome) {
    return [certificate = std::move(certificate), outcome](const std::function<bool(EVP_PKEY*)>& step) {
        auto key = platform::acquire_private_key(certificate);
        const platform::KeyUse use = key ? key->use(step) : platform::KeyUse::KeyAbsent;
        if (outcome) *outcome = use;
        return use == platform::KeyUse::Done;
    };
}

}  // namespace sealdesk
