// The tunnel library as the services load it: it opens the configuration with the account key
// file it resolved when it was loaded, whatever the environment says by the time it is called.
#include "service_common/src/tunnel_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "tests/support/service_env.h"
#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

TEST(TunnelLibrary, OpensTheConfigurationWithTheKeyFileResolvedAtLoad) {
  testing::ServiceEnv env;
  // A script key makes the parse refuse the text, so nothing past the unprotect step is ever tried.
  std::filesystem::path config = env.root() / "VelmoraKey.conf.dpapi";
  testing::write_file(config, *platform::dpapi_protect("[Interface]\nPostUp = touch x\n", env.env_key_file()));

  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  const std::filesystem::path elsewhere = env.root() / "elsewhere";
  {
    testing::ScopedEnv home("HOME", elsewhere.c_str());
    testing::ScopedEnv config_home("XDG_CONFIG_HOME", (elsewhere / ".config").c_str());
    ::testing::internal::CaptureStderr();
    Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().full(), "tunnel ended with an error");
    EXPECT_NE(said.find("parse tunnel configuration: configuration holds script key PostUp"), std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
  ::dlclose(loaded);
}

TEST(TunnelLibrary, AMissingToolIsNamedBeforeAnythingChanges) {
  testing::ServiceEnv env;
  std::filesystem::path config = env.root() / "VelmoraMiss.conf.dpapi";
  testing::write_file(config, *platform::dpapi_protect("[Interface]\nAddress = 10.77.0.2/32\n", env.env_key_file()));
  // Stand-ins that change nothing; this `ip` refuses "link add", as without the kernel's WireGuard.
  const std::string ip = "#!/bin/sh\n[ \"$2\" = add ] && exit 1\nexit 0\n";
  const std::string ok = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> tools;
    std::string said;
  };
  const Case cases[] = {
      {{}, "tunnel: required tool not found: ip"},
      {{{"ip", ip}}, "tunnel: required tool not found: wg"},
      {{{"ip", ip}, {"wg", ok}}, "tunnel: start wireguard-go: required tool not found: wireguard-go"},
  };
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  for (const Case& c : cases) {
    testing::TempDir bin;
    for (const auto& [name, script] : c.tools) {
      testing::write_file(bin / name, script);
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    testing::ScopedEnv path("PATH", bin.path().c_str());
    ::testing::internal::CaptureStderr();
    Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran.ok());
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  ::dlclose(loaded);
}

}  // namespace
}  // namespace velmora::service
