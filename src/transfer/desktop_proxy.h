// The proxy the desktop is set to use, as libcurl wants it.
#pragma once

#include <string>

namespace sealdesk {

// The proxy for `url` from libproxy, which reads the environment (http_proxy,
// https_proxy, ftp_proxy, no_proxy) and the desktop's settings, PAC scripts and
// bypass lists included: the first proxy of its list that libcurl can use, in
// libcurl's form ("http://host:port", "socks5://host:port", ...), or the empty
// text for a direct connection ("direct://", nothing usable, or no answer).
std::string desktop_proxy_for(const std::string& url);

}  // namespace sealdesk
