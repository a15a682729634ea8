// A service's state as a /status route reads it: one velmora-sc query answers every request for
// `fresh_for` (on the replaceable clock), and requests that come while a query runs wait for its
// answer instead of starting their own. No lock is held while the query runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service_common/src/sc_runner.h"

namespace velmora::service {

class ServiceStateCache {
 public:
  explicit ServiceStateCache(std::chrono::milliseconds fresh_for = std::chrono::seconds(1)) : fresh_for_(fresh_for) {}
  TunnelServiceState get(const ScRunner& sc, std::string_view service_name);
  // The state while it is fresh, without waiting for a query; none when one would be needed.
  std::optional<TunnelServiceState> fresh();
  // A change of the service's state (a start, a stop): the next request queries again, and a query
  // that was running meanwhile is not kept.
  void invalidate();

 private:
  struct Known {
    TunnelServiceState state;
    std::chrono::system_clock::time_point at;
    bool fresh_at(std::chrono::system_clock::time_point now, std::chrono::milliseconds fresh_for) const;
  };
  std::chrono::milliseconds fresh_for_;
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::optional<Known> known_;
  std::shared_future<TunnelServiceState> running_;
};

}  // namespace velmora::service
