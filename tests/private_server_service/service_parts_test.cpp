/*
 * Checks what attach_service_parts puts into the hook fields of a settings object and where the
 * vendor address comes from. Empty relay and statistics hooks are filled, a hook already set
 * stays, and the scan hooks remain empty while lan_scan_enabled is false. The statistics hook is
 * also called, against a recorded wg that fails. The look-up address is read from the environment
 * by default_private_server_settings.
 */
#include "private_server_service/src/main/service_parts.h"

#include <gtest/gtest.h>

#include "tests/support/recording_process_runner.h"
#include "tests/support/service_env.h"

namespace velmora::private_server {
namespace {

TEST(ServiceParts, ScanSwitchedOffLeavesTheScanHooksEmptySoNothingScans) {
  testing::ServiceEnv env;
  PrivateServerSettings settings;
  settings.lan_scan_enabled = false;
  attach_service_parts(settings);
  EXPECT_TRUE(settings.connect_relay);
  EXPECT_TRUE(settings.stop_relay);
  EXPECT_TRUE(settings.collect_peer_stats);
  EXPECT_FALSE(settings.start_scan_now);
  EXPECT_FALSE(settings.start_periodic_scan);
  EXPECT_FALSE(settings.list_local_devices);
}

TEST(ServiceParts, HooksATestAlreadySetAreKept) {
  testing::ServiceEnv env;
  PrivateServerSettings settings;
  settings.lan_scan_enabled = false;
  settings.collect_peer_stats = [] { return nlohmann::json::array({"mine"}); };
  attach_service_parts(settings);
  EXPECT_EQ(settings.collect_peer_stats(), nlohmann::json::array({"mine"}));
}

TEST(ServiceParts, PeerStatisticsWithoutAStoreOrTunnelAreAnEmptyList) {
  testing::ServiceEnv env;
  // The machine's own home tunnel, if one runs, is never read.
  testing::RecordingProcessRunner processes;
  processes.on_run("wg", testing::RecordingProcessRunner::exits_with(1, "", "Unable to access interface"));
  ScopedProcessRunner installed(&processes);
  PrivateServerSettings settings;
  settings.lan_scan_enabled = false;
  attach_service_parts(settings);
  auto list = settings.collect_peer_stats();
  ASSERT_TRUE(list.is_array());
  EXPECT_TRUE(list.empty());
  // The adapter is asked once even though no peers are stored, and its exit code 1 is taken as "no
  // tunnel", not as an error.
  EXPECT_EQ(processes.calls_of("wg").size(), 1u);
}

TEST(ServiceParts, MacVendorLookUpIsOffUnlessItsAddressIsSet) {
  testing::ServiceEnv env;
  {
    // Kept in its own block, so this setting ends before the next ScopedEnv changes the same
    // variable.
    testing::ScopedEnv unset{"VELMORA_PRIVATE_SERVER_MAC_VENDOR_URL", nullptr};
    EXPECT_EQ(default_private_server_settings().mac_vendor_lookup_base_url, "");
  }
  testing::ScopedEnv set{"VELMORA_PRIVATE_SERVER_MAC_VENDOR_URL", "http://127.0.0.1:9/vendors"};
  EXPECT_EQ(default_private_server_settings().mac_vendor_lookup_base_url, "http://127.0.0.1:9/vendors");
}

}  // namespace
}  // namespace velmora::private_server
