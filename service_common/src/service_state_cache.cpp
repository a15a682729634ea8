// One query of a service's state shared by the requests of its freshness window.
#include "service_common/src/service_state_cache.h"

#include "base/clock.h"

namespace velmora::service {

bool ServiceStateCache::Known::fresh_at(std::chrono::system_clock::time_point now,
                                        std::chrono::milliseconds fresh_for) const {
  // A clock set back makes the stamp lie in the future: read that as stale.
  return now >= at && now - at < fresh_for;
}

std::optional<TunnelServiceState> ServiceStateCache::fresh() {
  std::lock_guard lock(mutex_);
  if (known_ && known_->fresh_at(clock().now(), fresh_for_)) return known_->state;
  return std::nullopt;
}

TunnelServiceState ServiceStateCache::get(const ScRunner& sc, std::string_view service_name) {
  std::unique_lock lock(mutex_);
  auto now = clock().now();
  if (known_ && known_->fresh_at(now, fresh_for_)) return known_->state;
  if (running_.valid()) {
    std::shared_future<TunnelServiceState> answer = running_;
    lock.unlock();
    return answer.get();
  }
  std::promise<TunnelServiceState> promise;
  running_ = promise.get_future().share();
  uint64_t generation = generation_;
  lock.unlock();
  TunnelServiceState state = query_tunnel_service_state(sc, service_name);
  lock.lock();
  if (generation == generation_) {
    known_ = Known{state, now};
    running_ = {};
  }
  lock.unlock();
  promise.set_value(state);
  return state;
}

void ServiceStateCache::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  known_.reset();
  running_ = {};
}

}  // namespace velmora::service
