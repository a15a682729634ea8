// What the tunnel service's tests share: fresh folders, a scripted velmora-sc behind the recording
// runner, a clock that the waits move instead of sleeping, an executable folder that holds the
// tunnel library, and a data-protection key file away from the one the environment names.
#pragma once

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/scripted_sc.h"
#include "tests/support/service_env.h"
#include "tunnel_service/src/tunnel_settings.h"

namespace velmora::tunnel {

class TunnelFixture : public ::testing::Test, protected testing::ScriptedScFixture {
 protected:
  TunnelFixture() {
    settings_.port = 0;
    settings_.sc = {"velmora-sc-scripted", "run Windows service control", false};
    std::filesystem::create_directories(env_.root() / "bin");
    settings_.executable_path = (env_.root() / "bin" / "velmora_pelgrun_service").string();
    testing::write_file(env_.root() / "bin" / kTunnelLibraryName, "");
    settings_.data_protection_key_file = env_.root() / "account" / "velmora" / "secret.key";
  }

  const std::filesystem::path& key_file() const { return settings_.data_protection_key_file; }

  std::string log_text() const { return testing::read_file(env_.data_dir() / "morvek-service.log"); }

  testing::ServiceEnv env_;
  TunnelSettings settings_;
};

}  // namespace velmora::tunnel
