#include "documents/document_signer.h"

#include "certificates/key_access.h"

namespace sealdesk::documents {

std::optional<SigningIdentity> signing_identity(const Selection& selection, platform::KeyUse& key_use) {
    if (!selection.certificate || !selection.toolkit_certificate) return std::nullopt;
    return SigningIdentity{selection, token_key_access(selection.certificate, &key_use), &key_use};
}

ResultCode sign_document(DocumentSigner& signer, const std::string& work_path, const SigningIdentity& identity) {
    if (ResultCode code = signer.prepare(work_path, identity); code != codes::kSuccess) return code;
    const Bytes digest = signer.digest();
    if (ResultCode code = signer.sign(identity, digest); code != codes::kSuccess) return code;
    return signer.embed();
}

}  // namespace sealdesk::documents
