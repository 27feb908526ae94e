// Owning handles for the C library objects of the OCSP check beyond
// OpenSSL's (those are in base/handles.h): each frees its object with the
// library's own function on every path.
#pragma once

#include <netdb.h>

#include "base/handles.h"

namespace sealdesk {

// ---- glibc ----

// The answer of a name lookup (getaddrinfo).
using AddrInfoPtr = Handle<addrinfo, freeaddrinfo>;

}  // namespace sealdesk
