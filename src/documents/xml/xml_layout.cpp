#include "documents/xml/xml_layout.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "documents/xml/xml_handles.h"
#include "toolkit/sb_exception.h"

namespace sealdesk::xml {
namespace {

constexpr std::size_t kLineLength = 64;

bool has_element_child(xmlNodePtr element) {
    for (xmlNodePtr child = element->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) return true;
    return false;
}

bool white_space_only(xmlNodePtr node) {
    if (node->type != XML_TEXT_NODE) return false;
    for (const xmlChar* c = node->content; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    return true;
}

// The elements whose text is a base64 value.
bool base64_element(xmlNodePtr element) {
    static const char* const kNames[] = {"DigestValue", "SignatureValue", "X509Certificate", "IssuerSerialV2",
                                         "EncapsulatedX509Certificate"};
    for (const char* name : kNames)
        if (std::strcmp(reinterpret_cast<const char*>(element->name), name) == 0) return true;
    return false;
}

// The handlers' failure report: the message, and for a toolkit error its
// type's details and stack trace as well.
void report(const char* first_line, const std::exception& e) {
    std::cout << first_line << std::endl;
    if (!SignCore::is_toolkit_exception(e)) return;
    std::cout << e.what() << std::endl;
    const auto* toolkit = dynamic_cast<const SignCore::SBException*>(&e);
    std::cout << "Stack trace: " << (toolkit ? toolkit->stack_trace() : std::string()) << std::endl;
}

xmlNodePtr new_text(xmlDocPtr doc, const std::string& text) {
    xmlNodePtr node = xmlNewDocTextLen(doc, BAD_CAST text.data(), static_cast<int>(text.size()));
    if (!node) SignCore::raise_error("EElXMLError", "Out of memory");
    return node;
}

void insert_before_unmerged(xmlNodePtr next, xmlNodePtr node) {
    node->parent = next->parent;
    node->next = next;
    node->prev = next->prev;
    if (next->prev)
        next->prev->next = node;
    else if (next->parent)
        next->parent->children = node;
    next->prev = node;
}

void set_text(xmlNodePtr element, const std::string& text) {
    // The value is the element's only child.
    xmlNodeSetContentLen(element, nullptr, 0);
    if (!text.empty()) append_unmerged(element, new_text(element->doc, text));
}

std::string element_text(xmlNodePtr element) {
    XmlCharsHandle content(xmlNodeGetContent(element));
    return content ? reinterpret_cast<const char*>(content.get()) : "";
}

}  // namespace

void format_element_rule(xmlNodePtr element, int level, std::string& before_start, std::string& before_end) {
    try {
        const std::string indent = "\n" + std::string(level > 1 ? level - 1 : 0, '\t');
        before_start += indent;
        if (has_element_child(element)) before_end += indent;
    } catch (const std::exception& e) {
        report("Unexpected error in OnFormatElement event handler", e);
    }
}

void format_text_rule(std::string& text, TextKind kind, int level) {
    try {
        if (kind != TextKind::Base64 || text.size() <= kLineLength) return;
        std::string laid;
        laid.reserve(text.size() + text.size() / kLineLength + 2 + level);
        laid += '\n';
        std::size_t at = 0;
        while (text.size() - at > kLineLength) {
            laid.append(text, at, kLineLength);
            laid += '\n';
            at += kLineLength;
        }
        laid.append(text, at);
        laid += '\n';
        laid.append(level > 2 ? level - 2 : 0, '\t');
        text.swap(laid);
    } catch (const std::exception& e) {
        report("Unexpected error in OnFormatText event handler", e);
    }
}

void append_unmerged(xmlNodePtr parent, xmlNodePtr node) {
    node->parent = parent;
    node->next = nullptr;
    node->prev = parent->last;
    if (parent->last)
        parent->last->next = node;
    else
        parent->children = node;
    parent->last = node;
}

void lay_out_value(xmlNodePtr element, int level) {
    std::string value;
    for (char c : element_text(element))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value += c;
    format_text_rule(value, TextKind::Base64, level + 1);
    set_text(element, value);
}

void lay_out(xmlNodePtr top, int top_level) {
    struct Item {
        xmlNodePtr element;
        int level;
    };
    std::vector<Item> pending{{top, top_level}};
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        xmlNodePtr element = item.element;
        const bool container = has_element_child(element);
        if (container) {
            // The white space between child elements is the layout's alone.
            for (xmlNodePtr child = element->children; child;) {
                xmlNodePtr next = child->next;
                if (white_space_only(child)) {
                    xmlUnlinkNode(child);
                    const XmlNodeHandle unlinked(child);  // freed here
                }
                child = next;
            }
        }
        std::string before_start, before_end;
        format_element_rule(element, item.level, before_start, before_end);
        if (!before_start.empty()) insert_before_unmerged(element, new_text(element->doc, before_start));
        if (container && !before_end.empty()) append_unmerged(element, new_text(element->doc, before_end));
        if (!container && base64_element(element) && element->children) lay_out_value(element, item.level);
        for (xmlNodePtr child = element->last; child; child = child->prev)
            if (child->type == XML_ELEMENT_NODE) pending.push_back({child, item.level + 1});
    }
}

}  // namespace sealdesk::xml
