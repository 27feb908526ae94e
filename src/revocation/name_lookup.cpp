#include "revocation/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "revocation/revocation_handles.h"

namespace sealdesk {
namespace {

// One lookup, shared by its asker and the thread that runs it; whichever
// lets go last frees it. An asker that stopped waiting leaves the thread
// nothing to trip over, and the thread frees the answer nobody reads.
struct Lookup {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int error = EAI_SYSTEM;
    AddrInfoPtr answer;
};

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // As OpenSSL looks up a connect's host: the address families the
    // machine has addresses of.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* answer = nullptr;
    const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &answer);
    AddrInfoPtr owned(answer);
    std::lock_guard guard(lookup->lock);
    lookup->error = error;
    lookup->answer = std::move(owned);
    lookup->done = true;
    lookup->finished.notify_all();
}

std::vector<std::string> numeric_addresses(const addrinfo* answer) {
    std::vector<std::string> addresses;
    for (const addrinfo* entry = answer; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        addresses.push_back(entry->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text));
    }
    return addresses;
}

}  // namespace

HostAddresses look_up_host(const std::string& host, const std::string& port,
                           std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    try {
        // Not joined: a lookup that outlasts its asker may outlast the
        // service too, and nothing may wait for it. It holds its own share
        // of the lookup and copies of the texts, nothing else of ours.
        std::thread(run_lookup, lookup, host, port).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock guard(lookup->lock);
    if (!lookup->finished.wait_until(guard, deadline, [&] { return lookup->done; }))
        return {HostAddresses::kTimedOut, {}};
    if (lookup->error != 0) return {};
    HostAddresses found{HostAddresses::kFound, numeric_addresses(lookup->answer.get())};
    if (found.addresses.empty()) found.outcome = HostAddresses::kFailed;
    return found;
}

}  // namespace sealdesk
