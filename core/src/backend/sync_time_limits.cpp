// The sync path's time limits, kept as atomics so a test can shorten them while nothing runs.
#include "core/src/backend/sync_time_limits.h"

#include <atomic>

namespace velmora::core {
namespace {

std::atomic<int64_t> g_connect_ms{SyncTimeLimits{}.connect.count()};
std::atomic<int64_t> g_idle_ms{SyncTimeLimits{}.idle.count()};

}  // namespace

SyncTimeLimits sync_time_limits() {
  return SyncTimeLimits{std::chrono::milliseconds(g_connect_ms.load()), std::chrono::milliseconds(g_idle_ms.load())};
}

void set_sync_time_limits(const SyncTimeLimits& limits) {
  g_connect_ms.store(limits.connect.count());
  g_idle_ms.store(limits.idle.count());
}

void apply_sync_connect_limit(HttpRequest& request) { request.connect_timeout = sync_time_limits().connect; }

HttpStreamLimits sync_stream_limits(std::optional<uint64_t> max_body) {
  HttpStreamLimits limits;
  limits.idle_timeout = sync_time_limits().idle;
  limits.max_body_bytes = max_body;
  return limits;
}

}  // namespace velmora::core
