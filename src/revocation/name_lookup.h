// Host name lookups with an end. getaddrinfo waits as long as the name
// services take, and a resolver that never answers (with the retries its
// configuration allows, or a name service of its own) would hold the
// request, and its connection thread, far beyond every other wait. So the
// lookup runs on a thread of its own, and the asker stops waiting at its
// deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sealdesk {

struct HostAddresses {
    enum Outcome { kFound, kFailed, kTimedOut };
    Outcome outcome = kFailed;
    // Numeric, in the name service's order, IPv6 ones in brackets: ready
    // for a "host:port" text.
    std::vector<std::string> addresses;
};

// The addresses of `host` for TCP to `port`, looked up until `deadline`. A
// lookup still running then finishes on its own and frees what it holds.
HostAddresses look_up_host(const std::string& host, const std::string& port,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace sealdesk
