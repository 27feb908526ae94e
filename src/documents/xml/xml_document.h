// An XML document loaded for signing, and written back with a signature.
//
// Loading is safe for documents from anywhere: nothing outside the document
// is read (no external entity, no external DTD, no network), internal
// entities are expanded within libxml2's default limits (an entity bomb is
// refused quickly), and a document that names an external entity is
// refused rather than signed without the content it names.
//
// Writing keeps the caller's bytes: for a UTF-8 document the signed form is
// the original bytes with the new signature's text inserted before the end
// tag of the root element, so everything outside the signature is byte for
// byte what was loaded. Documents in other encodings, and documents that
// declare entities (written with the entities expanded, so that verifiers
// which do not expand them agree), are written by libxml2 from the tree:
// same content, but attribute quoting and the declaration may change.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "documents/xml/xml_handles.h"
#include "text/text.h"

namespace sealdesk::xml {

class XmlDocument {
public:
    // Parses `bytes`. Raises SBException (type "EElXMLParserError") when they
    // are not a well-formed document, have no root element, exceed the
    // parser's limits or name an external entity.
    static XmlDocument parse(const Bytes& bytes);
    // The same for a file's content. Raises SBException also when the file
    // cannot be read.
    static XmlDocument load_file(const std::string& utf8_path);

    XmlDocument(XmlDocument&&) = default;
    XmlDocument& operator=(XmlDocument&&) = default;

    xmlDocPtr doc() const { return doc_.get(); }
    xmlNodePtr root() const { return xmlDocGetRootElement(doc_.get()); }

    // The one element whose identifier is `id`: an attribute Id, ID or id
    // without namespace, or xml:id. The attribute is registered as an ID so
    // that a reference "#id" resolves to that element. None when no element
    // or more than one element carries that identifier (a reference to an
    // ambiguous identifier could be resolved to another element by a
    // verifier).
    xmlNodePtr find_by_identifier(std::string_view id);

    // The document as UTF-8 without a byte order mark, in the form that
    // answers a page.
    Bytes save_utf8() const;
    // The document in its own encoding, the original byte order mark kept,
    // in the form written back to a file.
    Bytes save_original() const;

    // True when the signed form is the loaded bytes plus the signature:
    // UTF-8 (declared so, or undeclared without a UTF-16 mark) and no
    // entity declarations.
    bool keeps_bytes() const { return keeps_bytes_; }

private:
    XmlDocument(XmlDocHandle doc, Bytes original, bool utf8);
    // The original bytes with the signature inserted before the root's end
    // tag; empty when the original cannot be matched with the tree (then
    // libxml2 writes the whole document).
    Bytes splice(bool keep_mark) const;
    Bytes dump(const char* encoding) const;

    XmlDocHandle doc_;
    Bytes original_;
    bool keeps_bytes_ = false;
    // The root's last child when the document was loaded: what follows it
    // was added by signing (signing only ever appends to the root).
    xmlNodePtr loaded_last_child_ = nullptr;
};

}  // namespace sealdesk::xml
