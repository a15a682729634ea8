// The sync path's time limits, kept as atomics so a test can shorten them while nothing runs.
#include "core/src/backend/sync_time_limits.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace velmora::core {
namespace {

std::atomic<int64_t> g_connect_ms{SyncTimeLimits{}.connect.count()};
std::atomic<int64_t> g_idle_ms{SyncTimeLimits{}.idle.count()};
thread_local std::shared_ptr<const std::atomic<bool>> t_stop;

// Each core's current stop flag. The current flag is never raised (a raise replaces it), so the entry
// a closed core leaves behind stands harmlessly for a later core at the same address.
std::mutex g_stops_mutex;
std::unordered_map<const CoreStateCell*, std::shared_ptr<std::atomic<bool>>> g_stops;

std::shared_ptr<std::atomic<bool>>& current_stop_locked(const CoreStateCell& core) {
  auto& flag = g_stops[&core];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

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
  limits.cancelled = t_stop;
  return limits;
}

std::shared_ptr<const std::atomic<bool>> drive_stop(const CoreStateCell& core) {
  std::lock_guard lock(g_stops_mutex);
  return current_stop_locked(core);
}

void stop_drive_work(const CoreStateCell& core) {
  std::lock_guard lock(g_stops_mutex);
  auto& flag = current_stop_locked(core);
  flag->store(true);
  flag = std::make_shared<std::atomic<bool>>(false);
}

ScopedSyncStop::ScopedSyncStop(std::shared_ptr<const std::atomic<bool>> stop) : previous_(std::move(t_stop)) {
  t_stop = std::move(stop);
}

ScopedSyncStop::~ScopedSyncStop() { t_stop = std::move(previous_); }

const std::shared_ptr<const std::atomic<bool>>& sync_stop() { return t_stop; }

bool sync_stopped() { return t_stop && t_stop->load(std::memory_order_relaxed); }

Status sync_stop_status() {
  if (sync_stopped()) return Error(kSyncStoppedText);
  return {};
}

}  // namespace velmora::core
