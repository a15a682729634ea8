// The tunnel library as the services load it: it opens the configuration with the account key
// file it resolved when it was loaded, whatever the environment says by the time it is called.
#include "service_common/src/tunnel_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "tests/support/service_env.h"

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

}  // namespace
}  // namespace velmora::service
