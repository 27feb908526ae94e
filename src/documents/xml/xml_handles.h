// Owning handles for the libxml2 and xmlsec objects of XML signing (the
// OpenSSL ones are in base/handles.h): each frees its object with the
// library's own function on every path. Office signing builds its XML with
// the same library and uses these too.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/xmldsig.h>

#include "base/handles.h"

namespace sealdesk::xml {

using XmlDocHandle = Handle<xmlDoc, xmlFreeDoc>;
using XmlParserCtxtHandle = Handle<xmlParserCtxt, xmlFreeParserCtxt>;
using XmlBufferHandle = Handle<xmlBuffer, xmlBufferFree>;
// A node not (or no longer) linked into a document.
using XmlNodeHandle = Handle<xmlNode, xmlFreeNode>;

// xmlFree is a pointer to the allocator's free function, not a function.
inline void free_xml_chars(xmlChar* text) { xmlFree(text); }
using XmlCharsHandle = Handle<xmlChar, free_xml_chars>;

using XmlSecDSigCtxHandle = Handle<xmlSecDSigCtx, xmlSecDSigCtxDestroy>;
using XmlSecKeyHandle = Handle<xmlSecKey, xmlSecKeyDestroy>;
using XmlSecKeyDataHandle = Handle<xmlSecKeyData, xmlSecKeyDataDestroy>;

}  // namespace sealdesk::xml
