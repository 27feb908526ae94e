// A self-signed RSA certificate with its key in memory, for tests of
// signing code that takes its key through a key access step.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "toolkit/certificate.h"
#include "toolkit/cms.h"

namespace sealdesk {

// A self-signed RSA certificate with its key in memory.
struct SoftSigner {
    EVP_PKEY* key = nullptr;
    std::shared_ptr<SignCore::TElX509Certificate> certificate;

    explicit SoftSigner(const char* common_name) {
        key = EVP_RSA_gen(2048);
        X509* x509 = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 0x0A1B);
        X509_gmtime_adj(X509_getm_notBefore(x509), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0);
        X509_set_issuer_name(x509, name);
        X509_set_pubkey(x509, key);
        X509_sign(x509, key, EVP_sha256());
        unsigned char* der = nullptr;
        int size = i2d_X509(x509, &der);
        certificate = std::make_shared<SignCore::TElX509Certificate>();
        certificate->LoadFromBuffer(der, static_cast<std::size_t>(size));
        OPENSSL_free(der);
        X509_free(x509);
    }
    ~SoftSigner() { EVP_PKEY_free(key); }

    SignCore::TElKeyAccess access() const {
        return [this](const std::function<bool(EVP_PKEY*)>& step) { return step(key); };
    }
};

}  // namespace sealdesk
