#include "documents/pdf/byte_range_cms.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <memory>
#include <stdexcept>

#include "base/handles.h"
#include "toolkit/sb_exception.h"

namespace sealdesk::pdf {
namespace {

constexpr char kErrorType[] = "ECMSError";

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::array<std::uint8_t, 32> digest_ranges(const std::string& path, const std::vector<ByteRange>& ranges) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw std::runtime_error("cannot open the work file");
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("no SHA-256");
    std::vector<std::uint8_t> block(1 << 16);
    for (const ByteRange& range : ranges) {
        std::uint64_t at = range.offset, left = range.length;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            const ssize_t got = ::pread(file.fd, block.data(), want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::runtime_error("the work file is shorter than its byte range");
            EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
            at += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::size_t signature_room(X509* signer) {
    const int certificate = i2d_X509(signer, nullptr);
    const int issuer = i2d_X509_NAME(X509_get_issuer_name(signer), nullptr);
    EVP_PKEY* key = X509_get0_pubkey(signer);
    const int signature = key ? EVP_PKEY_get_size(key) : 512;
    // Algorithm identifiers, attributes (content type, digest, time, ESS
    // certificate hash and issuer/serial) and the DER framing stay well
    // under 2 KiB; the rest is spare.
    return static_cast<std::size_t>(std::max(certificate, 0)) + 2 * static_cast<std::size_t>(std::max(issuer, 0)) +
           static_cast<std::size_t>(std::max(signature, 0)) + 4096;
}

std::vector<std::uint8_t> sign_digest(X509* signer, EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest,
                                      std::time_t when) {
    ERR_clear_error();
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_DETACHED;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms) SignCore::raise_error(kErrorType, "cannot sign the byte ranges");
    // CADES adds the ESS signing-certificate-v2 attribute (SHA-256 of the
    // certificate and its issuer and serial).
    CMS_SignerInfo* info =
        CMS_add1_signer(cms.get(), signer, key, EVP_sha256(), CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | CMS_CADES);
    if (!info) SignCore::raise_error(kErrorType, "cannot sign the byte ranges");
    Asn1TimePtr time(ASN1_TIME_set(nullptr, when));
    if (!time ||
        CMS_signed_add1_attr_by_NID(info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
        CMS_signed_add1_attr_by_NID(info, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                    static_cast<int>(digest.size())) != 1 ||
        CMS_signed_add1_attr_by_NID(info, NID_pkcs9_signingTime, time->type, time.get(), -1) != 1)
        SignCore::raise_error(kErrorType, "cannot sign the byte ranges");
    if (CMS_SignerInfo_sign(info) != 1) SignCore::raise_error(kErrorType, "cannot sign the byte ranges");
    unsigned char* der_bytes = nullptr;
    const int size = i2d_CMS_ContentInfo(cms.get(), &der_bytes);
    const OpenSslBytes der(der_bytes);
    if (size <= 0) SignCore::raise_error(kErrorType, "cannot sign the byte ranges");
    return std::vector<std::uint8_t>(der.get(), der.get() + size);
}

}  // namespace sealdesk::pdf
