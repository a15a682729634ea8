// What the private server service's tests share: fresh folders, a scripted velmora-sc and
// recorded sysctl, nft and wg runs, a forwarding value of the test's own, a clock the waits move, an executable folder holding the tunnel
// library, a data-protection key file away from the one the environment names, the LAN scan off,
// and hooks that record what they are asked.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "private_server_service/src/main/private_server_settings.h"
#include "service_common/src/tunnel_library.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/scripted_sc.h"
#include "tests/support/service_env.h"

namespace velmora::private_server {

inline constexpr const char* kPeerKeyA = "7fMKC1OqXzKDyKeHG/8CRevbEQR0e3LN+y8m/U14UpI=";
inline constexpr const char* kPeerKeyB = "n+/T6BYpGOmsmJ13JuT/JxfrPN18lMPBmOE6CE6KTRU=";

class PrivateServerFixture : public ::testing::Test, protected testing::ScriptedScFixture {
 protected:
  PrivateServerFixture() {
    settings_.port = 0;
    settings_.sc = {"velmora-sc-scripted", "run sc.exe", true};
    settings_.sysctl_program = "sysctl-recorded";
    settings_.nft_program = "nft-recorded";
    settings_.wg_program = "wg-recorded";
    settings_.ip_forward_file = env_.root() / "ip_forward";
    testing::write_file(settings_.ip_forward_file, "0\n");
    settings_.lan_scan_enabled = false;
    settings_.start_scan_now = [this] { ++scans_started_; };
    settings_.start_periodic_scan = [this](int) { ++scans_started_; };
    settings_.keep_awake = [this](bool on) {
      std::lock_guard lock(mutex_);
      keep_awake_calls_.push_back(on);
    };
    std::filesystem::create_directories(env_.root() / "bin");
    settings_.executable_path = (env_.root() / "bin" / "velmora_private_server_service").string();
    testing::write_file(env_.root() / "bin" / service::kTunnelLibraryFile, "");
    settings_.data_protection_key_file = env_.root() / "account" / "velmora" / "secret.key";
  }

  std::filesystem::path data() const { return env_.data_dir(); }
  const std::filesystem::path& key_file() const { return settings_.data_protection_key_file; }
  std::string log_text() const { return testing::read_file(data() / "private-server.log"); }

  testing::ServiceEnv env_;
  PrivateServerSettings settings_;
  std::mutex mutex_;
  std::vector<bool> keep_awake_calls_;
  int scans_started_ = 0;
};

}  // namespace velmora::private_server
