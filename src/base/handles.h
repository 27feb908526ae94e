// Owning handles of C library objects: a std::unique_ptr whose deleter is the
// library's own free function, so that every object is freed exactly once on
// every path and no code writes a free sequence by hand. Take one as soon as
// the library hands the object over; pass `.get()` to calls that borrow it and
// `.release()` to calls that take it over (the "add0"/"set0"/"push" calls).
//
// This header holds the template and the OpenSSL and libp11 types, which are
// used all over the tree. A library that only one folder uses (libcurl and
// libproxy in transfer, libxml2 and xmlsec in documents/xml, ...) keeps its
// types in one handles header of that folder, built on Handle, so that base
// does not depend on it.
#pragma once

#include <libp11.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sealdesk {

// The deleter calling `Free`, for a unique_ptr of any pointer type it takes.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

// ---- OpenSSL ----

// Memory OpenSSL allocated for us (i2d output, parsed URL parts, ...).
// OPENSSL_free is a macro, hence the function around it.
inline void openssl_free(void* memory) { OPENSSL_free(memory); }
using OpenSslBytes = Handle<unsigned char, openssl_free>;
using OpenSslText = Handle<char, openssl_free>;

using X509Ptr = Handle<X509, X509_free>;
using X509NamePtr = Handle<X509_NAME, X509_NAME_free>;
using X509StorePtr = Handle<X509_STORE, X509_STORE_free>;
using GeneralNamesPtr = Handle<GENERAL_NAMES, GENERAL_NAMES_free>;
using Asn1TimePtr = Handle<ASN1_TIME, ASN1_TIME_free>;
using Asn1OctetStringPtr = Handle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using EvpPkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using BignumPtr = Handle<BIGNUM, BN_free>;
using OsslParamsPtr = Handle<OSSL_PARAM, OSSL_PARAM_free>;
using OsslParamBuilderPtr = Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
// One BIO; a chain is freed with BioChainPtr.
using BioPtr = Handle<BIO, BIO_free>;
using BioChainPtr = Handle<BIO, BIO_free_all>;
using CmsPtr = Handle<CMS_ContentInfo, CMS_ContentInfo_free>;
using Pkcs7Ptr = Handle<PKCS7, PKCS7_free>;
using SslCtxPtr = Handle<SSL_CTX, SSL_CTX_free>;
using SslPtr = Handle<SSL, SSL_free>;
using OcspRequestPtr = Handle<OCSP_REQUEST, OCSP_REQUEST_free>;
using OcspResponsePtr = Handle<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspBasicResponsePtr = Handle<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = Handle<OCSP_CERTID, OCSP_CERTID_free>;
using HttpRequestCtxPtr = Handle<OSSL_HTTP_REQ_CTX, OSSL_HTTP_REQ_CTX_free>;

// A stack that owns nothing but itself (its members are borrowed).
inline void free_x509_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using X509StackPtr = Handle<STACK_OF(X509), free_x509_stack>;
// The address list X509_get1_ocsp answers (texts owned by the list).
inline void free_string_list(STACK_OF(OPENSSL_STRING) * list) { X509_email_free(list); }
using OpenSslStringListPtr = Handle<STACK_OF(OPENSSL_STRING), free_string_list>;

// ---- libp11 ----

// A module context (loading and unloading the module is the owner's part;
// PKCS11_CTX_unload before this frees it).
using Pkcs11CtxPtr = Handle<PKCS11_CTX, PKCS11_CTX_free>;

}  // namespace sealdesk
