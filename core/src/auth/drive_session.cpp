// Whether the kept drive-service session can still be used.
#include "core/src/auth/drive_session.h"

#include "base/clock.h"
#include "base/rfc3339.h"

namespace velmora::core {

bool drive_session_is_current(const std::string& expires_at) {
  auto expiry = parse_rfc3339(expires_at);
  if (!expiry) return false;
  int64_t now = unix_seconds_now();
  return now + 30 < *expiry;
}

}  // namespace velmora::core
