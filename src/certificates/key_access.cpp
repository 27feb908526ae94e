#include "certificates/key_access.h"

namespace sealdesk {

SignCore::TElKeyAccess token_key_access(platform::CertificateHandle certificate, platform::KeyUse* outcome,
                                        std::shared_ptr<platform::PrivateKey> acquired) {
    if (acquired && acquired->certificate() != certificate) acquired.reset();
    return [certificate = std::move(certificate), outcome,
            acquired = std::move(acquired)](const std::function<bool(EVP_PKEY*)>& step) mutable {
        auto key = acquired ? std::move(acquired) : platform::acquire_private_key(certificate);
        acquired.reset();
        const platform::KeyUse use = key ? key->use(step) : platform::KeyUse::KeyAbsent;
        if (outcome) *outcome = use;
        return use == platform::KeyUse::Done;
    };
}

}  // namespace sealdesk
