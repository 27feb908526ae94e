#include "documents/xml/xml_library.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "toolkit/sb_exception.h"

namespace sealdesk::xml {
namespace {

thread_local std::string t_errors;
thread_local bool t_external_request = false;

void append_error(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    // A runaway document could raise errors without end; keep the first ones.
    if (t_errors.size() > 4096) return;
    if (!t_errors.empty()) t_errors += "; ";
    t_errors += line;
}

// libxml2's generic error channel (C14N, serialisation): collected instead of
// written to standard error.
void generic_error(void*, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    append_error(text);
}

void xmlsec_error(const char* file, int line, const char* func, const char* error_object, const char* error_subject,
                  int reason, const char* message) {
    std::string text = func ? func : "xmlsec";
    if (error_subject && *error_subject) text += std::string(" (") + error_subject + ")";
    if (message && *message) text += std::string(": ") + message;
    append_error(text);
}

// Nothing outside the document is ever loaded: entities and DTDs that name a
// file or a URL are refused, and the request is remembered so that the
// caller refuses the document instead of signing content it never saw.
xmlParserInputPtr refuse_external(const char* url, const char* id, xmlParserCtxtPtr context) {
    t_external_request = true;
    append_error(std::string("external resource refused: ") + (url ? url : id ? id : "(unnamed)"));
    return nullptr;
}

}  // namespace

void ensure_xml_library() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSecErrorsSetCallback(xmlsec_error);
        // The signature's layout is ours (see xml_layout.h): xmlsec adds no
        // line breaks of its own to the elements it creates.
        xmlSecSetDefaultLineFeed(BAD_CAST "");
        if (xmlSecInit() < 0) return;
        if (xmlSecCheckVersion() != 1) return;
        if (xmlSecCryptoAppInit(nullptr) < 0) return;
        if (xmlSecCryptoInit() < 0) return;
        // After xmlsec's initialisation, which installs a loader of its own.
        xmlSetExternalEntityLoader(refuse_external);
        ready = true;
    });
    // libxml2's generic error handler is per thread.
    thread_local bool handler_set = false;
    if (!handler_set) {
        xmlSetGenericErrorFunc(nullptr, generic_error);
        handler_set = true;
    }
    if (!ready) SignCore::raise_error("EElXMLError", "The XML security library could not be initialised");
}

std::string take_library_errors() {
    std::string errors;
    errors.swap(t_errors);
    return errors;
}

bool take_external_request() {
    const bool asked = t_external_request;
    t_external_request = false;
    return asked;
}

}  // namespace sealdesk::xml
