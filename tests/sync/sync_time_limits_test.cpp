// A stalled service ends the sync cycle with an error the status shows, at every request of the
// cycle: the session registration as much as the drive calls. The limits are shortened for the test.
#include "core/src/backend/sync_time_limits.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "drive/sync/sync_cycle.h"
#include "tests/support/raw_tcp_server.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::RawConnection;
using velmora::testing::RawTcpServer;

class ShortLimits : public ::testing::Test {
 protected:
  void SetUp() override { set_sync_time_limits({std::chrono::milliseconds(2000), std::chrono::milliseconds(200)}); }
  void TearDown() override { set_sync_time_limits({}); }
};

// Reads the request and then says nothing until the server stops.
void stall(RawConnection& connection) {
  (void)connection.read_request();
  (void)connection.wait_for_stop(std::chrono::minutes(10));
}

TEST_F(ShortLimits, AStalledRegistrationEndsTheCycleWithAnError) {
  RawTcpServer backend(stall);
  SyncWorld world;
  ASSERT_EQ(setenv("KOSSAM_MAIN_BACKEND_BASE_URL", backend.url().c_str(), 1), 0);
  world.restart();
  world.core->with_state([](CoreState& s) { s.stored_login = StoredLogin{"access", "refresh", unix_seconds_now() + 3600}; });

  auto ran = run_sync_cycle(*world.core);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "register desktop signing key");
  EXPECT_EQ(world.core->with_state([](CoreState& s) { return s.sync_state; }), SyncState::Error);
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(ShortLimits, AStalledDriveServiceEndsTheCycleWithAnError) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  drive.hold_requests(true);
  auto ran = run_sync_cycle(*world.core);
  drive.hold_requests(false);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(world.core->with_state([](CoreState& s) { return s.sync_state; }), SyncState::Error);
  EXPECT_EQ(world.core->with_state([](CoreState& s) { return s.message; }), ran.error().message());
}

TEST(SyncTimeLimits, AreThirtySecondsToConnectAndSixtyWithoutAByte) {
  EXPECT_EQ(sync_time_limits().connect, std::chrono::seconds(30));
  EXPECT_EQ(sync_time_limits().idle, std::chrono::seconds(60));
}

}  // namespace
}  // namespace velmora::core
