// One-time set-up of libxml2 and xmlsec for the whole process, and the
// collection of their error messages per thread.
//
// The set-up also makes libxml2 load nothing from outside a document, for
// every parser in the process: no external entity, no external DTD, no
// network. Signing code must never read a file that a document names.
#pragma once

#include <string>

namespace sealdesk::xml {

// Initialises libxml2, xmlsec and its OpenSSL back end once (later calls
// return at once) and installs the refusing external-entity loader. Raises
// SBException when xmlsec cannot be initialised.
void ensure_xml_library();

// The libxml2 and xmlsec messages this thread collected since the last call,
// as one line; empties the collection.
std::string take_library_errors();

// Whether this thread's parsers asked for an external resource since the
// last call (every such request is refused); clears the mark.
bool take_external_request();

}  // namespace sealdesk::xml
