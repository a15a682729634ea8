// The time limits and the stop of every request on the sync path (login refresh, device registration, discovery,
// session, drive calls): a stalled service ends the cycle with an error instead of holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/http_client.h"

namespace velmora::core {

struct SyncTimeLimits {
  std::chrono::milliseconds connect{30'000};  // connection set-up
  std::chrono::milliseconds idle{60'000};     // without a byte
};

SyncTimeLimits sync_time_limits();
// Tests shorten the limits (and put them back); nothing else changes them.
void set_sync_time_limits(const SyncTimeLimits& limits);

// The request's connection limit, and the stream limits with the idle limit, an optional size cap and
// the stop of the sync under way on this thread.
void apply_sync_connect_limit(HttpRequest& request);
HttpStreamLimits sync_stream_limits(std::optional<uint64_t> max_body = std::nullopt);

class CoreStateCell;

// A core's drive stop: a quit or a sign-out raises it (stop_drive_work), and the sync cycle that took the
// flag at its start (its walk, its jobs, its requests) stops at its next check. A raise leaves a fresh
// flag for work begun later, so the next sign-in syncs again.
std::shared_ptr<const std::atomic<bool>> drive_stop(const CoreStateCell& core);
void stop_drive_work(const CoreStateCell& core);

// What a sync stopped by a quit or a sign-out ends with.
inline constexpr const char* kSyncStoppedText = "the sync was stopped";

// For its life, the sync on this thread stops with `stop`: every request of the sync path sent from
// here is cut off within a moment of it, and sync_stopped() answers the walks and loops between steps.
class ScopedSyncStop {
 public:
  explicit ScopedSyncStop(std::shared_ptr<const std::atomic<bool>> stop);
  ~ScopedSyncStop();
  ScopedSyncStop(const ScopedSyncStop&) = delete;
  ScopedSyncStop& operator=(const ScopedSyncStop&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> previous_;
};

// The stop of the sync under way on this thread; none outside one.
const std::shared_ptr<const std::atomic<bool>>& sync_stop();
bool sync_stopped();
// kSyncStoppedText once the sync on this thread was stopped; ok before.
Status sync_stop_status();

}  // namespace velmora::core
