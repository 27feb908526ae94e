// The token key of the selected certificate, as signing through the toolkit
// asks for it.
#pragma once

#include "platform/token_store.h"
#include "toolkit/cms.h"

namespace sealdesk {

// A key access for the toolkit's signers: each step runs with the private
// key of `certificate` on its token, acquired anew for that step (logging in
// through the PIN dialog when the token wants it; PrivateKey::use). When
// `outcome` is given, it receives what came of the latest step, so that a
// caller can tell "no key on the token" from a failed signature; it must
// outlive every use of the access. `acquired`, when it is the key of that
// very certificate (ensure_certificate's), serves the first step.
SignCore::TElKeyAccess token_key_access(platform::CertificateHandle certificate, platform::KeyUse* outcome = nullptr,
                                        std::shared_ptr<platform::PrivateKey> acquired = nullptr);

}  // namespace sealdesk
