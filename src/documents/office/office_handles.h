// Owning handles for the C library objects of Office signing: libzip
// archives and part readers, libgsf's (GObject) files and streams, GLib
// errors, libxml2 documents, output buffers and strings, and the OpenSSL
// objects these signers make. Each frees its object with the library's own
// function on every path, a failure's included.
#pragma once

#include <glib-object.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zip.h>

#include <memory>

namespace sealdesk::office {

template <class T, auto Free>
struct FreeWith {
    void operator()(T* object) const {
        if (object) Free(object);
    }
};

using ZipHandle = std::unique_ptr<zip_t, FreeWith<zip_t, zip_discard>>;
using ZipFileHandle = std::unique_ptr<zip_file_t, FreeWith<zip_file_t, zip_fclose>>;

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
// Any GObject of libgsf: GsfInput, GsfInfile, GsfOutput, GsfOutfile.
template <class T>
using GsfHandle = std::unique_ptr<T, GObjectUnref>;
using GErrorHandle = std::unique_ptr<GError, FreeWith<GError, g_error_free>>;

using XmlDocHandle = std::unique_ptr<xmlDoc, FreeWith<xmlDoc, xmlFreeDoc>>;
// xmlFree is a variable of the library, not a function.
struct XmlFree {
    void operator()(void* memory) const {
        if (memory) xmlFree(memory);
    }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

using BioHandle = std::unique_ptr<BIO, FreeWith<BIO, BIO_free>>;
using BignumHandle = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;
using EvpMdCtxHandle = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpPkeyCtxHandle = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
// OPENSSL_free is a macro.
struct OpenSslFree {
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
using OpenSslText = std::unique_ptr<char, OpenSslFree>;

}  // namespace sealdesk::office
