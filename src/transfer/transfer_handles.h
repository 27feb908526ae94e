// Owning handles for the objects of libcurl and libproxy, which only uploads
// use: each frees its object with the library's own function on every path.
#pragma once

#include <curl/curl.h>
#include <proxy.h>

#include "base/handles.h"

namespace sealdesk {

// ---- libcurl ----

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlSlist = Handle<curl_slist, curl_slist_free_all>;
using CurlUrl = Handle<CURLU, curl_url_cleanup>;
// Text libcurl allocated (curl_url_get's parts, escaped strings).
inline void free_curl_text(char* text) { curl_free(text); }
using CurlText = Handle<char, free_curl_text>;

// ---- libproxy ----

using ProxyFactoryPtr = Handle<pxProxyFactory, px_proxy_factory_free>;
// The null-terminated list of proxy addresses a factory answers.
using ProxyListPtr = Handle<char*, px_proxy_factory_free_proxies>;

}  // namespace sealdesk
