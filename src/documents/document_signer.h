// The shape the document signers share (PDF, XML, Office). Each signs a
// work file in place, in four steps that sign_document runs in order:
//
//   prepare  open the document in the work file and make room for one
//            signature by the signer's certificate (signature field or
//            element, the certificate and the signed properties);
//   digest   the bytes the token signs: the digest, with the signer's
//            algorithm, of exactly what the signature covers;
//   sign     sign that digest on the token with the certificate's key, into
//            the signature value the format wants (a detached CMS message for
//            PDF, a PKCS#1 value for XML signatures);
//   embed    write the signature value into the room prepare made and save
//            the work file.
//
// Contract: a step that fails answers its signer's own code
// (base/result_codes.h) and the later steps do not run; the work file may
// then hold a half-made document, which the caller does not copy out. A
// signer never shows a dialog or selects a certificate itself: the caller
// resolves the selection first (ensure_certificate) and hands it in; the key
// is reached only inside `sign`, through `SigningIdentity::key`, so a PIN
// prompt comes exactly when the token is used. A signer object serves one
// signing and is not shared between threads.
#pragma once

#include <optional>
#include <string>

#include "base/result_codes.h"
#include "platform/token_store.h"
#include "state/service_state.h"
#include "text/text.h"
#include "toolkit/cms.h"

namespace sealdesk::documents {

// Who signs: the selected certificate (the platform's handle, which reaches
// its key) and its toolkit twin (what goes into the document), with the key
// access that runs a step with the token's key (token_key_access of
// certificates/key_access.h). `key_use` tells after a failed `sign` whether
// the key was missing rather than the signature refused.
struct SigningIdentity {
    Selection selection;
    SignCore::TElKeyAccess key;
    const platform::KeyUse* key_use = nullptr;
};

// The identity of the current selection, or none when it lacks the
// certificate or its toolkit twin. `key_use` receives the outcome of each use
// of the key and must outlive the identity.
std::optional<SigningIdentity> signing_identity(const Selection& selection, platform::KeyUse& key_use);

class DocumentSigner {
public:
    virtual ~DocumentSigner() = default;

    virtual ResultCode prepare(const std::string& work_path, const SigningIdentity& identity) = 0;
    // Only called after prepare succeeded.
    virtual Bytes digest() = 0;
    // Leaves the signature value for embed; only called after digest.
    virtual ResultCode sign(const SigningIdentity& identity, const Bytes& digest) = 0;
    virtual ResultCode embed() = 0;
};

// Runs prepare, digest, sign and embed in order; codes::kSuccess or the code
// of the first step that failed.
ResultCode sign_document(DocumentSigner& signer, const std::string& work_path, const SigningIdentity& identity);

}  // namespace sealdesk::documents
