// Owning handles for the libxml2, xmlsec and OpenSSL objects of XML signing:
// each frees its object with the library's own function on every path.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmldsig.h>

#include <memory>

namespace sealdesk::xml {

template <class T, void (*Free)(T*)>
struct FreeWith {
    void operator()(T* object) const {
        if (object) Free(object);
    }
};

using XmlDocHandle = std::unique_ptr<xmlDoc, FreeWith<xmlDoc, xmlFreeDoc>>;
using XmlParserCtxtHandle = std::unique_ptr<xmlParserCtxt, FreeWith<xmlParserCtxt, xmlFreeParserCtxt>>;
using XmlBufferHandle = std::unique_ptr<xmlBuffer, FreeWith<xmlBuffer, xmlBufferFree>>;
using XmlNodeHandle = std::unique_ptr<xmlNode, FreeWith<xmlNode, xmlFreeNode>>;

inline void free_xml_chars(xmlChar* text) { xmlFree(text); }
using XmlCharsHandle = std::unique_ptr<xmlChar, FreeWith<xmlChar, free_xml_chars>>;

using XmlSecDSigCtxHandle = std::unique_ptr<xmlSecDSigCtx, FreeWith<xmlSecDSigCtx, xmlSecDSigCtxDestroy>>;
using XmlSecKeyHandle = std::unique_ptr<xmlSecKey, FreeWith<xmlSecKey, xmlSecKeyDestroy>>;

using EvpPkeyHandle = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxHandle = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

}  // namespace sealdesk::xml
