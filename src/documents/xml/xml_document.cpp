#include "documents/xml/xml_document.h"

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "documents/xml/xml_library.h"
#include "toolkit/sb_exception.h"

namespace sealdesk::xml {
namespace {

constexpr char kParserError[] = "EElXMLParserError";

// NONET: no network even for a resource that someone's loader would fetch.
// NOENT: internal entities are expanded, so that canonical forms can be
// computed (C14N has no entity references); external ones go to the
// refusing loader. No DTDLOAD, no HUGE: libxml2's default limits stand.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

bool same_ascii_nocase(const char* a, const char* b) {
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
}

// UTF-16 and UTF-32 documents start with a mark or with a zero byte beside
// the '<'; UTF-8 ones never do.
bool wide_form(const Bytes& bytes) {
    if (bytes.size() < 2) return false;
    if ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE)) return true;
    return bytes[0] == 0 || bytes[1] == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string qualified_name(xmlNodePtr node) {
    std::string name;
    if (node->ns && node->ns->prefix) {
        name = reinterpret_cast<const char*>(node->ns->prefix);
        name += ':';
    }
    name += reinterpret_cast<const char*>(node->name);
    return name;
}

// Whether `attribute` names its element's identifier.
bool identifier_attribute(xmlAttrPtr attribute) {
    const char* name = reinterpret_cast<const char*>(attribute->name);
    if (!attribute->ns)
        return std::strcmp(name, "Id") == 0 || std::strcmp(name, "ID") == 0 || std::strcmp(name, "id") == 0;
    return std::strcmp(name, "id") == 0 && attribute->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(attribute->ns->href),
                       reinterpret_cast<const char*>(XML_XML_NAMESPACE)) == 0;
}

std::string attribute_value(xmlDocPtr doc, xmlAttrPtr attribute) {
    XmlCharsHandle value(xmlNodeListGetString(doc, attribute->children, 1));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

}  // namespace

XmlDocument::XmlDocument(XmlDocHandle doc, Bytes original, bool utf8)
    : doc_(std::move(doc)), original_(std::move(original)), keeps_bytes_(utf8) {
    loaded_last_child_ = root()->last;
}

XmlDocument XmlDocument::parse(const Bytes& bytes) {
    ensure_xml_library();
    take_library_errors();
    take_external_request();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) SignCore::raise_error(kParserError, "Document too large");
    XmlParserCtxtHandle context(xmlNewParserCtxt());
    if (!context) SignCore::raise_error(kParserError, "Out of memory");
    static const char kNothing = 0;
    const char* data = bytes.empty() ? &kNothing : reinterpret_cast<const char*>(bytes.data());
    XmlDocHandle doc(
        xmlCtxtReadMemory(context.get(), data, static_cast<int>(bytes.size()), nullptr, nullptr, kParseOptions));
    const bool external = take_external_request();
    std::string errors = take_library_errors();
    if (!doc || !xmlDocGetRootElement(doc.get())) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        std::string message = error && error->message ? error->message : "Not an XML document";
        while (!message.empty() && message.back() == '\n') message.pop_back();
        SignCore::raise_error(kParserError, message);
    }
    if (external) SignCore::raise_error(kParserError, "The document refers to an external resource: " + errors);
    // The original bytes can take the signature when they are UTF-8 and hold
    // no entity references: a verifier that does not expand entities could
    // not canonicalise those, so such documents are written expanded.
    const bool utf8 = !wide_form(bytes) &&
                      (!doc->encoding || same_ascii_nocase(reinterpret_cast<const char*>(doc->encoding), "UTF-8"));
    const bool entities = doc->intSubset && doc->intSubset->entities &&
                          xmlHashSize(static_cast<xmlHashTablePtr>(doc->intSubset->entities)) > 0;
    XmlDocument document(std::move(doc), bytes, utf8 && !entities);
    return document;
}

XmlDocument XmlDocument::load_file(const std::string& utf8_path) {
    std::ifstream in(utf8_path, std::ios::binary);
    if (!in) SignCore::raise_error(kParserError, "Cannot open " + utf8_path);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) SignCore::raise_error(kParserError, "Cannot read " + utf8_path);
    return parse(bytes);
}

xmlNodePtr XmlDocument::find_by_identifier(std::string_view id) {
    if (id.empty()) return nullptr;  // "#" alone names no element
    xmlNodePtr found = nullptr;
    xmlAttrPtr found_attribute = nullptr;
    std::vector<xmlNodePtr> pending{root()};
    while (!pending.empty()) {
        xmlNodePtr node = pending.back();
        pending.pop_back();
        for (xmlAttrPtr a = node->properties; a; a = a->next) {
            if (!identifier_attribute(a) || attribute_value(doc(), a) != id) continue;
            if (found && found != node) return nullptr;  // two elements carry it
            found = node;
            found_attribute = a;
        }
        // Children pushed last first, so the walk is in document order.
        xmlNodePtr last = node->last;
        for (xmlNodePtr child = last; child; child = child->prev)
            if (child->type == XML_ELEMENT_NODE) pending.push_back(child);
    }
    if (!found) return nullptr;
    const std::string value(id);
    xmlAttrPtr registered = xmlGetID(doc(), BAD_CAST value.c_str());
    if (registered) return registered->parent == found ? found : nullptr;
    if (!xmlAddID(nullptr, doc(), BAD_CAST value.c_str(), found_attribute)) return nullptr;
    return found;
}

Bytes XmlDocument::dump(const char* encoding) const {
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc(), &text, &size, encoding ? encoding : "UTF-8");
    XmlCharsHandle owned(text);
    if (!text || size < 0) SignCore::raise_error("EElXMLError", "The document could not be written");
    return Bytes(text, text + size);
}

Bytes XmlDocument::splice(bool keep_mark) const {
    xmlNodePtr root_element = root();
    // What signing appended to the root, in UTF-8.
    xmlNodePtr first_new = loaded_last_child_ ? loaded_last_child_->next : root_element->children;
    XmlBufferHandle added(xmlBufferCreate());
    if (!added) return {};
    for (xmlNodePtr node = first_new; node; node = node->next)
        if (xmlNodeDump(added.get(), doc(), node, 0, 0) < 0) return {};
    const std::string_view inserted(reinterpret_cast<const char*>(xmlBufferContent(added.get())),
                                    static_cast<std::size_t>(xmlBufferLength(added.get())));

    // The root's end tag is the last markup before the trailing white space,
    // comments and processing instructions.
    const std::string_view text(reinterpret_cast<const char*>(original_.data()), original_.size());
    std::size_t end = text.size();
    for (;;) {
        while (end > 0 && is_space(text[end - 1])) --end;
        std::string_view head = text.substr(0, end);
        std::size_t open = std::string_view::npos;
        if (head.ends_with("-->"))
            open = head.rfind("<!--", end - 3);
        else if (head.ends_with("?>"))
            open = head.rfind("<?", end - 2);
        else
            break;
        if (open == std::string_view::npos) return {};
        end = open;
    }
    const std::string name = qualified_name(root_element);
    std::size_t start = keep_mark || !text.starts_with("\xEF\xBB\xBF") ? 0 : 3;
    std::string out;
    std::string_view head = text.substr(0, end);
    if (!loaded_last_child_ && head.ends_with("/>")) {
        // <root .../> becomes <root ...>signature</root>.
        out.reserve(text.size() + inserted.size() + name.size() + 3);
        out.append(text.substr(start, end - 2 - start)).append(">").append(inserted);
        out.append("</").append(name).append(">").append(text.substr(end));
    } else {
        if (!head.ends_with(">")) return {};
        const std::size_t close = head.rfind("</");
        if (close == std::string_view::npos || close < start) return {};
        std::string_view tag = head.substr(close + 2, end - 1 - close - 2);
        while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
        if (tag != name) return {};
        out.reserve(text.size() + inserted.size());
        out.append(text.substr(start, close - start)).append(inserted).append(text.substr(close));
    }
    return Bytes(out.begin(), out.end());
}

Bytes XmlDocument::save_utf8() const {
    if (keeps_bytes_) {
        Bytes spliced = splice(false);
        if (!spliced.empty()) return spliced;
    }
    Bytes bytes = dump("UTF-8");
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        bytes.erase(bytes.begin(), bytes.begin() + 3);
    return bytes;
}

Bytes XmlDocument::save_original() const {
    if (keeps_bytes_) {
        Bytes spliced = splice(true);
        if (!spliced.empty()) return spliced;
    }
    return dump(doc()->encoding ? reinterpret_cast<const char*>(doc()->encoding) : nullptr);
}

}  // namespace sealdesk::xml
