// The time limits of every request on the sync path (login refresh, device registration, discovery,
// session, drive calls): a stalled service ends the cycle with an error instead of holding it.
#pragma once

#include <chrono>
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

// The request's connection limit, and the stream limits with the idle limit and an optional size cap.
void apply_sync_connect_limit(HttpRequest& request);
HttpStreamLimits sync_stream_limits(std::optional<uint64_t> max_body = std::nullopt);

}  // namespace velmora::core
