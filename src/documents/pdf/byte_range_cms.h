// The signature value of a PDF: a detached CMS SignedData over the file's
// two byte ranges (everything but the /Contents hex string).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace sealdesk::pdf {

struct ByteRange {
    std::uint64_t offset = 0, length = 0;
};

// SHA-256 of the ranges of the file, read in blocks (never the whole file
// at once). Raises std::runtime_error when the file is shorter or unreadable.
std::array<std::uint8_t, 32> digest_ranges(const std::string& path, const std::vector<ByteRange>& ranges);

// How many bytes of DER the signature of `signer` may need, with room to
// spare: its certificate, its issuer's name, the key's signature size and
// the signed attributes.
std::size_t signature_room(X509* signer);

// A detached CMS SignedData, SHA-256, whose signed attributes are the
// content type (data), the message digest `digest`, the signing time `when`
// and the ESS signing-certificate-v2 of `signer`; the signer's certificate
// included. `key` is the signer's private key (possibly on a token).
// Raises std::runtime_error with OpenSSL's errors when signing fails.
std::vector<std::uint8_t> sign_digest(X509* signer, EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest,
                                      std::time_t when);

}  // namespace sealdesk::pdf
