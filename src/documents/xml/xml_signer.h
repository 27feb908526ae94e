// An enveloped XML signature made with a key that stays on the token, in the
// four steps every document signer takes:
//
//   prepare  the Signature element in the document's root: one reference to
//            the signed content (URI "" for the whole document, "#" + the
//            identifier for one element) with the enveloped-signature
//            transform, the signer's certificate in KeyInfo, for XAdES the
//            qualifying properties and their reference, all laid out
//            (xml_layout.h);
//   digest   the references' digests and the canonical SignedInfo, whose
//            hash is what the key signs;
//   sign     that hash signed on the token (PKCS#1 v1.5, SHA-256), checked
//            against the certificate's public key;
//   embed    the signature value written and laid out.
//
// Algorithms: SHA-256 digests, RSA-SHA256 signature; SignedInfo and the
// signed properties in exclusive C14N; the content reference has the
// enveloped-signature transform only, so its digest is over the inclusive
// C14N 1.0 form (without comments). xmlsec computes the digests and the
// canonical forms; the private key is never used by xmlsec or copied, it
// only signs the one hash inside the key access step.
#pragma once

#include <libxml/tree.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "documents/xml/xml_document.h"
#include "text/text.h"
#include "toolkit/certificate.h"
#include "toolkit/cms.h"

namespace sealdesk::xml {

struct XmlSignatureOptions {
    bool xades = false;
    // "*" for the whole document, else the identifier of the element to
    // sign (UTF-8).
    std::string target = "*";
    // Signature elements in the default namespace (no prefix), else with the
    // prefix "ds".
    bool default_namespace = true;
    // The XAdES signing time; none means the time of prepare().
    std::optional<std::time_t> signing_time;
};

class XmlSigner {
public:
    // `document` and `certificate` must outlive the signer.
    XmlSigner(XmlDocument& document, XmlSignatureOptions options,
              std::shared_ptr<SignCore::TElX509Certificate> certificate);
    XmlSigner(const XmlSigner&) = delete;
    XmlSigner& operator=(const XmlSigner&) = delete;

    // Each step raises SBException when it fails; the document then holds
    // an unfinished signature and must not be written. No element with the
    // target identifier (or more than one) is such a failure. A certificate
    // whose key is not RSA is refused.
    void prepare();
    // Answers the SHA-256 hash of the canonical SignedInfo.
    Bytes digest();
    // Signs `digest` (what digest() answered) with the key `key` gives for
    // one step, and checks the value against the certificate.
    void sign(const SignCore::TElKeyAccess& key, const Bytes& digest);
    void embed();

    // All four steps in order.
    void run(const SignCore::TElKeyAccess& key);

    xmlNodePtr signature_node() const { return signature_; }

private:
    XmlDocument& document_;
    XmlSignatureOptions options_;
    std::shared_ptr<SignCore::TElX509Certificate> certificate_;
    xmlNodePtr signature_ = nullptr;
    Bytes value_;
};

}  // namespace sealdesk::xml
