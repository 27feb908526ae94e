#include "platform/current_request.h"

#include <utility>

namespace sealdesk {
namespace {
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

RequestStopScope::RequestStopScope(const std::atomic<bool>& flag) : previous_(t_stop) { t_stop = &flag; }

RequestStopScope::~RequestStopScope() { t_stop = previous_; }

bool request_stop_requested() { return t_stop != nullptr && t_stop->load(); }

RequestOriginScope::RequestOriginScope(std::string origin)
    : scope_({std::move(origin), platform::current_requester().client_gone}) {}

const std::string& request_origin() { return platform::current_requester().origin; }

}  // namespace sealdesk
