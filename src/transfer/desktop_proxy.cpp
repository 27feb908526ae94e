#include "transfer/desktop_proxy.h"

#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "transfer/transfer_handles.h"

namespace sealdesk {
namespace {

// One factory for the process: it caches the configuration and PAC scripts,
// and asking it is thread-safe.
pxProxyFactory* factory() {
    static ProxyFactoryPtr instance;
    static std::once_flag once;
    std::call_once(once, [] { instance.reset(px_proxy_factory_new()); });
    return instance.get();
}

// The proxy in libcurl's form, or empty when libcurl cannot use its scheme.
std::string usable(std::string_view proxy) {
    const std::size_t colon = proxy.find("://");
    if (colon == std::string_view::npos) return {};
    const std::string_view scheme = proxy.substr(0, colon);
    constexpr std::array<std::string_view, 6> kCurlSchemes = {"http",    "https",  "socks4",
                                                              "socks4a", "socks5", "socks5h"};
    for (std::string_view known : kCurlSchemes)
        if (scheme == known) return std::string(proxy);
    // libproxy's plain "socks" means version 5 first; libcurl would read it as 4.
    if (scheme == "socks") return "socks5" + std::string(proxy.substr(colon));
    return {};
}

}  // namespace

std::string desktop_proxy_for(const std::string& url) {
    pxProxyFactory* proxies_of = factory();
    if (!proxies_of || url.empty()) return {};
    ProxyListPtr proxies(px_proxy_factory_get_proxies(proxies_of, url.c_str()));
    if (!proxies) return {};
    for (char** entry = proxies.get(); *entry; ++entry) {
        const std::string_view proxy(*entry);
        if (proxy.rfind("direct://", 0) == 0) return {};
        if (std::string curl_form = usable(proxy); !curl_form.empty()) return curl_form;
    }
    return {};
}

}  // namespace sealdesk
