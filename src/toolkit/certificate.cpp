#include "toolkit/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "toolkit/sb_exception.h"

namespace SignCore {
namespace {

bool read_file(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int password_callback(char* buffer, int size, int, void* user) {
    const auto* password = static_cast<const std::string*>(user);
    const int n = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
    std::copy_n(password->data(), n, buffer);
    return n;
}

}  // namespace

TElX509Certificate::~TElX509Certificate() = default;

int TElX509Certificate::LoadFromFileAuto(const std::string& path, const std::string& password) {
    std::string data;
    if (!read_file(path, data)) return kCertFileUnreadable;
    sealdesk::BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::string pass = password;
    sealdesk::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, password_callback, &pass));
    if (!cert) {
        (void)BIO_reset(bio.get());
        cert.reset(d2i_X509_bio(bio.get(), nullptr));
    }
    bio.reset();
    ERR_clear_error();
    if (!cert) return kCertFormatInvalid;
    x509_ = std::move(cert);
    return kCertLoadOk;
}

int TElX509Certificate::LoadKeyFromFileAuto(const std::string& path, const std::string& password) {
    std::string data;
    if (!read_file(path, data)) return kCertFileUnreadable;
    sealdesk::BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::string pass = password;
    sealdesk::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback, &pass));
    int result = kCertLoadOk;
    if (!key) {
        const bool encrypted = data.find("ENCRYPTED") != std::string::npos;
        (void)BIO_reset(bio.get());
        key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
        if (!key) result = encrypted ? kCertWrongPassword : kCertFormatInvalid;
    }
    bio.reset();
    ERR_clear_error();
    if (key) key_ = std::move(key);
    return result;
}

void TElX509Certificate::LoadFromBuffer(const std::uint8_t* der, std::size_t size) {
    const unsigned char* p = der;
    sealdesk::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert) raise_error("ECertificateError", "Invalid certificate data");
    x509_ = std::move(cert);
}

std::vector<std::uint8_t> TElX509Certificate::DER() const {
    if (!x509_) return {};
    return fetch_grow<std::vector<std::uint8_t>>([this](std::uint8_t* buffer, std::size_t& size) {
        const int needed = i2d_X509(x509_.get(), nullptr);
        if (needed <= 0) return static_cast<int>(kRuntimeError);
        if (static_cast<std::size_t>(needed) > size) {
            size = static_cast<std::size_t>(needed);
            return static_cast<int>(kInsufficientBuffer);
        }
        unsigned char* out = buffer;
        size = static_cast<std::size_t>(i2d_X509(x509_.get(), &out));
        return static_cast<int>(kOk);
    });
}

TElMemoryCertStorage::~TElMemoryCertStorage() = default;

void TElMemoryCertStorage::Add(const TElX509Certificate& certificate, bool copy_private_key) {
    if (!certificate.Handle()) throw SBInvalidParameterException();
    X509_up_ref(certificate.Handle());
    sealdesk::X509Ptr cert(certificate.Handle());
    EVP_PKEY* key = copy_private_key ? certificate.KeyHandle() : nullptr;
    if (key) EVP_PKEY_up_ref(key);
    sealdesk::EvpPkeyPtr key_reference(key);
    std::lock_guard guard(lock_);
    items_.emplace_back(std::move(cert), std::move(key_reference));
    context_.reset();
}

std::size_t TElMemoryCertStorage::Count() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

sealdesk::SslCtxPtr TElMemoryCertStorage::AcquireServerContext() {
    std::lock_guard guard(lock_);
    if (!context_) {
        sealdesk::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
        if (!context) raise_error("ETLSError", "Cannot create the TLS context");
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
        SSL_CTX_set_session_id_context(context.get(), reinterpret_cast<const unsigned char*>("sealdesk"), 8);
        const std::pair<sealdesk::X509Ptr, sealdesk::EvpPkeyPtr>* chosen = nullptr;
        for (const auto& item : items_)
            if (item.second) {
                chosen = &item;
                break;
            }
        if (!chosen && !items_.empty()) chosen = &items_.front();
        if (chosen) {
            SSL_CTX_use_certificate(context.get(), chosen->first.get());
            if (chosen->second) SSL_CTX_use_PrivateKey(context.get(), chosen->second.get());
        }
        ERR_clear_error();
        context_ = std::move(context);
    }
    SSL_CTX_up_ref(context_.get());
    return sealdesk::SslCtxPtr(context_.get());
}

}  // namespace SignCore
