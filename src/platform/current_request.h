// What work deep inside a request needs to know about the request it serves,
// without every operation passing it down: whether the service is stopping
// (the stop joins every connection thread, so long work such as an upload
// must notice it and end at once) and which page asked (a question to the
// user names it).
#pragma once

#include <atomic>
#include <string>

#include "platform/requester.h"

namespace sealdesk {

// While the object lives, `flag` is the stop flag of the requests that run
// on the calling thread (a connection's). Scopes nest.
class RequestStopScope {
public:
    explicit RequestStopScope(const std::atomic<bool>& flag);
    ~RequestStopScope();
    RequestStopScope(const RequestStopScope&) = delete;
    RequestStopScope& operator=(const RequestStopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// True once the calling thread's request must end; false on a thread that
// has no scope (a unit test, say).
bool request_stop_requested();

// While the object lives, `origin` is the Origin header of the request being
// served on the calling thread (empty when it sent none). The connection
// names its request's requester (platform/requester.h), origin included;
// this scope replaces only the origin, for work that runs outside one.
class RequestOriginScope {
public:
    explicit RequestOriginScope(std::string origin);
    RequestOriginScope(const RequestOriginScope&) = delete;
    RequestOriginScope& operator=(const RequestOriginScope&) = delete;

private:
    platform::RequesterScope scope_;
};

// The Origin header of the calling thread's request; empty when it had none
// or the thread serves no request.
const std::string& request_origin();

}  // namespace sealdesk
