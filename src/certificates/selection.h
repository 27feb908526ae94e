// The certificate selection: which certificates the chooser lists, picking
// one and checking it (validity at the verification time, OCSP when switched
// on), and the information texts of a certificate. The selection itself, the
// OCSP switch and the verification time live in the service state.
#pragma once

#include <string>

#include "platform/cert_names.h"
#include "platform/token_store.h"
#include "state/service_state.h"

namespace sealdesk {

// The accepted providers, one text; a provider passes when its name occurs
// anywhere in it (and does not start with "Microsoft").
inline constexpr char16_t kAcceptedProviders[] =
    u"Darvolk Group CSP V6.0;Darvolk Group CSP V5.0;Darvolk Group CSP V4.0;Darvolk Group CSP";
bool provider_accepted(const std::u16string& provider);

// The whole filter of the chooser: provider, private key, validity now.
bool certificate_listed(const platform::CertificateHandle& certificate);

// Lets the user pick a certificate and checks it. Returns 0 and leaves a
// complete selection, or returns the failure code ("100100" nothing picked,
// "100104" not valid at the verification time, "100102" OCSP not good)
// having written it into the last-error text. Runs the dialog on the calling
// thread. `release_first` is false when the caller already released.
int select_certificate(bool release_first = true);

enum class CertificateKind { Toolkit, Platform };
// How signing operations obtain the selection: selects when the member they
// need is missing, and once more when the key cannot be acquired. Returns
// the key it acquired for the selected certificate (none after selecting
// anew), so that the operation that follows need not ask the token again.
std::shared_ptr<platform::PrivateKey> ensure_certificate(CertificateKind kind);

// Recomputes the texts of the current certificate (nothing when none).
void reload_certificate_texts();
CertificateTexts load_certificate_info(const platform::CertificateContext& certificate);

// The encoded subject name of a certificate as the DN text.
std::u16string name_to_dn_text(const Bytes& encoded_name);

}  // namespace sealdesk
