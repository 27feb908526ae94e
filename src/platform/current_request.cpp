#include "platform/current_request.h"

#include <utility>

namespace sealdesk {
namespace {
thread_local const std::atomic<bool>* t_stop = nullptr;
thread_local std::string t_origin;
}  // namespace

RequestStopScope::RequestStopScope(const std::atomic<bool>& flag) : previous_(t_stop) { t_stop = &flag; }

RequestStopScope::~RequestStopScope() { t_stop = previous_; }

bool request_stop_requested() { return t_stop != nullptr && t_stop->load(); }

RequestOriginScope::RequestOriginScope(std::string origin) : previous_(std::exchange(t_origin, std::move(origin))) {}

RequestOriginScope::~RequestOriginScope() { t_origin = std::move(previous_); }

const std::string& request_origin() { return t_origin; }

}  // namespace sealdesk
