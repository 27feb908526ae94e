#include "documents/xml/xml_signer.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <cstring>

#include "documents/xml/xades.h"
#include "documents/xml/xml_handles.h"
#include "documents/xml/xml_layout.h"
#include "documents/xml/xml_library.h"
#include "toolkit/sb_exception.h"

namespace sealdesk::xml {
namespace {

constexpr char kError[] = "EElXMLSignerError";

[[noreturn]] void fail(const std::string& what) {
    const std::string details = take_library_errors();
    SignCore::raise_error(kError, details.empty() ? what : what + ": " + details);
}

std::string random_suffix() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("No random identifier");
    return hex_upper(bytes, sizeof bytes);
}

xmlNodePtr child_element(xmlNodePtr parent, const char* name) {
    for (xmlNodePtr node = parent ? parent->children : nullptr; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0)
            return node;
    return nullptr;
}

// A key that lets xmlsec run its signing step without the real key: the
// certificate's public modulus and exponent with the private exponent 1.
// What xmlsec "signs" with it is thrown away; the hash it would have signed
// is signed on the token instead.
EvpPkeyPtr placeholder_key(X509* certificate) {
    EVP_PKEY* public_key = X509_get0_pubkey(certificate);
    if (!public_key || EVP_PKEY_get_base_id(public_key) != EVP_PKEY_RSA)
        fail("The certificate's key is not an RSA key");
    BIGNUM* n_bytes = nullptr;
    BIGNUM* e_bytes = nullptr;
    const bool have_public = EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_N, &n_bytes) == 1 &&
                             EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &e_bytes) == 1;
    const BignumPtr n(n_bytes), e(e_bytes);
    const BignumPtr d(BN_new());
    const OsslParamBuilderPtr build(OSSL_PARAM_BLD_new());
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    OsslParamsPtr params;
    EVP_PKEY* key = nullptr;
    const bool ok = have_public && d && build && context && BN_one(d.get()) &&
                    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
                    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1 &&
                    (params.reset(OSSL_PARAM_BLD_to_param(build.get())), params != nullptr) &&
                    EVP_PKEY_fromdata_init(context.get()) == 1 &&
                    EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1;
    EvpPkeyPtr owned(key);
    if (!ok) fail("Cannot build the signing key object");
    return owned;
}

// PKCS#1 v1.5 with SHA-256 over `hash`, with `key` (the token's).
bool sign_hash(EVP_PKEY* key, const Bytes& hash, Bytes& signature) {
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t size = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, hash.data(), hash.size()) != 1)
        return false;
    signature.assign(size, 0);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, hash.data(), hash.size()) != 1) return false;
    signature.resize(size);
    return true;
}

bool verify_hash(EVP_PKEY* key, const Bytes& hash, const Bytes& signature) {
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

}  // namespace

XmlSigner::XmlSigner(XmlDocument& document, XmlSignatureOptions options,
                     std::shared_ptr<SignCore::TElX509Certificate> certificate)
    : document_(document), options_(std::move(options)), certificate_(std::move(certificate)) {}

void XmlSigner::prepare() {
    ensure_xml_library();
    take_library_errors();
    X509* x509 = certificate_ ? certificate_->Handle() : nullptr;
    if (!x509) fail("No signing certificate");
    xmlDocPtr doc = document_.doc();
    xmlNodePtr root = document_.root();

    std::string uri;
    if (options_.target != "*") {
        if (!document_.find_by_identifier(options_.target))
            fail("No single element has the identifier '" + options_.target + "'");
        uri = "#" + options_.target;
    }

    const std::string suffix = random_suffix();
    const std::string signature_id = "Signature-" + suffix;
    const std::string properties_id = "SignedProperties-" + suffix;
    const std::string reference_id = "Reference-" + suffix;
    signature_ = xmlSecTmplSignatureCreateNsPref(doc, xmlSecTransformExclC14NId, xmlSecTransformRsaSha256Id,
                                                 options_.xades ? BAD_CAST signature_id.c_str() : nullptr,
                                                 options_.default_namespace ? nullptr : BAD_CAST "ds");
    if (!signature_) fail("Cannot create the signature");
    append_unmerged(root, signature_);

    xmlNodePtr reference = xmlSecTmplSignatureAddReference(signature_, xmlSecTransformSha256Id,
                                                           options_.xades ? BAD_CAST reference_id.c_str() : nullptr,
                                                           BAD_CAST uri.c_str(), nullptr);
    if (!reference || !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId))
        fail("Cannot create the reference");
    if (options_.xades) {
        const std::string properties_uri = "#" + properties_id;
        xmlNodePtr properties_reference =
            xmlSecTmplSignatureAddReference(signature_, xmlSecTransformSha256Id, nullptr,
                                            BAD_CAST properties_uri.c_str(), BAD_CAST kSignedPropertiesType);
        if (!properties_reference || !xmlSecTmplReferenceAddTransform(properties_reference, xmlSecTransformExclC14NId))
            fail("Cannot create the signed properties' reference");
    }

    xmlNodePtr key_info = xmlSecTmplSignatureEnsureKeyInfo(signature_, nullptr);
    xmlNodePtr x509_data = key_info ? xmlSecTmplKeyInfoAddX509Data(key_info) : nullptr;
    xmlNodePtr certificate_node = x509_data ? xmlSecTmplX509DataAddCertificate(x509_data) : nullptr;
    if (!certificate_node) fail("Cannot create the key information");
    const std::string der = base64_encode(certificate_->DER());
    xmlNodeAddContentLen(certificate_node, BAD_CAST der.data(), static_cast<int>(der.size()));

    if (options_.xades) {
        xmlNodePtr object = xmlSecTmplSignatureAddObject(signature_, nullptr, nullptr, nullptr);
        if (!object) fail("Cannot create the signature's object");
        add_qualifying_properties(object, signature_->ns, signature_id, properties_id, reference_id, x509,
                                  options_.signing_time.value_or(std::time(nullptr)));
    }
    lay_out(signature_, 1);
}

Bytes XmlSigner::digest() {
    if (!signature_) fail("The signature was not prepared");
    take_library_errors();
    XmlSecDSigCtxHandle context(xmlSecDSigCtxCreate(nullptr));
    if (!context) fail("Cannot create the signature context");
    // Only the document itself can be referenced.
    context->enabledReferenceUris =
        static_cast<xmlSecTransformUriType>(xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument);
    context->flags |= XMLSEC_DSIG_FLAGS_STORE_SIGNATURE;
    EvpPkeyPtr placeholder = placeholder_key(certificate_->Handle());
    XmlSecKeyHandle key(xmlSecKeyCreate());
    XmlSecKeyDataHandle data(xmlSecOpenSSLEvpKeyAdopt(placeholder.get()));
    if (data) placeholder.release();  // the key data owns it now
    if (!key || !data) fail("Cannot create the signing key object");
    if (xmlSecKeySetValue(key.get(), data.get()) < 0) fail("Cannot create the signing key object");
    data.release();                    // the key owns it now
    context->signKey = key.release();  // the context owns it now
    if (xmlSecDSigCtxSign(context.get(), signature_) < 0) fail("Cannot compute the signature's digests");
    xmlSecBufferPtr signed_info = xmlSecDSigCtxGetPreSignBuffer(context.get());
    if (!signed_info) fail("No canonical SignedInfo");
    Bytes hash(32, 0);
    unsigned int size = 0;
    if (EVP_Digest(xmlSecBufferGetData(signed_info), xmlSecBufferGetSize(signed_info), hash.data(), &size, EVP_sha256(),
                   nullptr) != 1)
        fail("Cannot hash SignedInfo");
    return hash;
}

void XmlSigner::sign(const SignCore::TElKeyAccess& key, const Bytes& digest) {
    if (digest.size() != 32) fail("Nothing to sign");
    Bytes signature;
    const bool done = key([&](EVP_PKEY* token_key) { return sign_hash(token_key, digest, signature); });
    if (!done) SignCore::raise_error(kError, "The token did not sign");
    // A token that signs with another key than the certificate's (or
    // answers garbage) must not give a signature that looks good.
    if (!verify_hash(X509_get0_pubkey(certificate_->Handle()), digest, signature))
        SignCore::raise_error(kError, "The token's signature does not match the certificate");
    value_ = std::move(signature);
}

void XmlSigner::embed() {
    if (value_.empty()) fail("The signature value is missing");
    xmlNodePtr value = child_element(signature_, "SignatureValue");
    if (!value) fail("No SignatureValue");
    xmlNodeSetContent(value, nullptr);
    const std::string text = base64_encode(value_);
    xmlNodeAddContentLen(value, BAD_CAST text.data(), static_cast<int>(text.size()));
    lay_out_value(value, 2);
}

void XmlSigner::run(const SignCore::TElKeyAccess& key) {
    prepare();
    sign(key, digest());
    embed();
}

}  // namespace sealdesk::xml
