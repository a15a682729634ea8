/*
 * Checks the small helpers around the core's state: comparing two versions by their numbers,
 * naming the sync and login states as text, and judging against the clock whether a login is still
 * fresh.
 */
#include "core/src/runtime/core_state.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace velmora::core {
namespace {

// The lists of numbers are compared as they stand, without padding, so "0.1" differs from "0.1.0".
// A latest version that yields no number counts as no difference.
TEST(VersionDiffers, ComparesTheNumbersOfEachVersion) {
  struct Case {
    const char* latest;
    const char* current;
    bool differs;
  } cases[] = {
      {"0.1.743", "0.1.742", true},
      {"0.1.742-beta", "0.1.742", false},
      {"0.1", "0.1.0", true},
      {"v2", "0.1.742", true},
      {"0.1.741", "0.1.742", true},  // an older latest counts as different
      {"", "0.1.742", false},
      {" \t\xE2\x80\x83", "0.1.742", false},
      {"latest", "0.1.742", false},
      {"99999999999999999999999.1.742", "0.1.742", true},  // the overflowing piece is dropped: [1, 742]
      {"99999999999999999999999.0.1.742", "0.1.742", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_differs(c.latest, c.current), c.differs) << c.latest;
}

TEST(StateNames, TextFormsOfBothEnumerations) {
  EXPECT_STREQ(sync_state_name(SyncState::Paused), "paused");
  EXPECT_STREQ(sync_state_name(SyncState::Error), "error");
  EXPECT_STREQ(auth_state_name(AuthState::MissingLogin), "missing_login");
  EXPECT_STREQ(auth_state_name(AuthState::SessionExpired), "session_expired");
}

// The expiry must lie more than 60 seconds ahead: 60 is stale, 61 is fresh. The negative and the
// largest value probe the ends of the range.
TEST(SessionFreshness, SixtySecondMarginIsExclusive) {
  ManualClock clock = ManualClock::at_unix_seconds(1'800'000'000);
  ScopedTime time(&clock);
  EXPECT_FALSE(login_is_fresh({"a", "r", 1'800'000'060}));
  EXPECT_TRUE(login_is_fresh({"a", "r", 1'800'000'061}));
  EXPECT_FALSE(login_is_fresh({"a", "r", -5}));
  EXPECT_TRUE(login_is_fresh({"a", "r", INT64_MAX}));
}

}  // namespace
}  // namespace velmora::core
