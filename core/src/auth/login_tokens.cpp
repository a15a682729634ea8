// Freshness of the stored login.
#include "core/src/auth/login_tokens.h"

#include "base/clock.h"

namespace velmora::core {

bool login_is_fresh(const StoredLogin& session) {
  int64_t now = unix_seconds_now();
  // Saturating: an expiry near the top of the range must not wrap the comparison.
  return now <= INT64_MAX - 60 && session.expires_at_unix > now + 60;
}

}  // namespace velmora::core
