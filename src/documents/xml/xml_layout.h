// The layout of a written signature: every element on a line of its own,
// indented with tabs by its level, and long base64 values in lines of 64
// characters. The signature element itself is level 1.
//
// White space inside SignedInfo and the signed properties is covered by the
// signature, so the layout is applied to the whole signature before any
// digest or the signature value is computed; the values written after
// signing (signature value, certificate) lie outside what is signed and get
// their layout when they are written.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace sealdesk::xml {

enum class TextKind {
    Plain = 0,
    Base64 = 1,  // a base64 value: signature value, certificate, digests
};

// The element rule. `before_start` and `before_end` hold the white space
// proposed before the element's start and end tags and receive the new white
// space: a line feed and level − 1 tabs are appended before the start tag,
// and before the end tag when the element has an element child (an element
// with text only keeps its end tag right after the text). A failure writes
// the handler's error lines to standard output and leaves the white space
// as proposed.
void format_element_rule(xmlNodePtr element, int level, std::string& before_start, std::string& before_end);

// The text rule: a base64 text longer than 64 characters becomes a line
// feed, the text in lines of 64 characters each followed by a line feed
// (the last line 1 to 64 characters), and level − 2 tabs, so that the end
// tag lines up with its element; `level` is the text's, one more than its
// element's. Any other text is left as it is.
void format_text_rule(std::string& text, TextKind kind, int level);

// Lays out `element` (at `level`) and everything inside it: white-space-only
// text between elements is replaced by what the element rule gives, and the
// base64 values by what the text rule gives. A text node is put before
// `element` itself too; text that was there before is left alone (it belongs
// to the document around the signature).
void lay_out(xmlNodePtr element, int level);

// Applies the text rule to the value of `element` (at `level`), a base64
// value written after the layout: the value's own white space is dropped
// first.
void lay_out_value(xmlNodePtr element, int level);

// Adds `node` as the last child of `parent` without merging it into a text
// node before it, as libxml2's own functions would: the document's text
// nodes stay exactly as they were loaded.
void append_unmerged(xmlNodePtr parent, xmlNodePtr node);

}  // namespace sealdesk::xml
