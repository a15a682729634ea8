/*
 * Checks how the core configuration is built from environment variables, and how it fails when the
 * data folder can't be found or made. Each test sets its variables first and only then resolves
 * the paths and loads the configuration, because the results follow the environment at that
 * moment. The temporary folder given as LOCALAPPDATA keeps the created folders out of the real
 * profile.
 */
#include "core/src/config/core_config.h"

#include <gtest/gtest.h>

#include "tests/core/core_fixture.h"
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

TEST(CoreConfig, BackendVariableLosesOnlyItsTrailingSlashes) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"https://backend.test///", "https://backend.test"},
      {"https://backend.test/ ", "https://backend.test/ "},
      {"https://backend.test/api/", "https://backend.test/api"},
      {"", ""},
      {"///", ""},
      {nullptr, kDefaultBackendOrigin},
      {"https://bad\xff.test", kDefaultBackendOrigin},  // not valid UTF-8: the built-in origin
  };
  for (const auto& c : cases) {
    ScopedEnv backend("KOSSAM_MAIN_BACKEND_BASE_URL", c.value);
    auto config = load_core_config(testing::test_paths());
    ASSERT_TRUE(config.ok()) << config.error().full();
    // Streaming a null char pointer is undefined, so the unset case prints a word instead.
    EXPECT_EQ(config->api_base_url, c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(CoreConfig, DeviceNameComesFromComputerNameUnchanged) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  {
    ScopedEnv name("COMPUTERNAME", nullptr);
    EXPECT_EQ(load_core_config(testing::test_paths())->device_name, "Windows PC");
  }
  {
    // Set but empty counts as a name; the fallback is for an unset variable only.
    ScopedEnv name("COMPUTERNAME", "");
    EXPECT_EQ(load_core_config(testing::test_paths())->device_name, "");
  }
  {
    ScopedEnv name("COMPUTERNAME", " desk-01 ");
    EXPECT_EQ(load_core_config(testing::test_paths())->device_name, " desk-01 ");
  }
}

TEST(CoreConfig, FoldersAreCreatedAndEqualAndVersionsCompiledIn) {
  TempDir dir;
  // Neither level exists yet, so loading has to create the parents as well as the last folder.
  ScopedEnv local("LOCALAPPDATA", (dir / "nested" / "appdata").c_str());
  auto config = load_core_config(testing::test_paths());
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(config->data_dir, dir / "nested" / "appdata" / "Kossam");
  EXPECT_EQ(config->cache_dir, config->data_dir);
  EXPECT_TRUE(std::filesystem::is_directory(config->data_dir));
  EXPECT_EQ(config->app_version, "0.1.742");
  EXPECT_EQ(config->platform, "windows");
  EXPECT_TRUE(load_core_config(testing::test_paths()).ok());  // an existing folder is no error
}

TEST(CoreConfig, UncreatableDataFolderFailsWithItsContext) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so no folder can be created beneath
  // it.
  velmora::testing::write_file(dir / "file", "x");
  ScopedEnv local("LOCALAPPDATA", (dir / "file").c_str());
  auto config = load_core_config(testing::test_paths());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "create Kossam data directory");
}

TEST(CoreConfig, MissingAppDataFolderFails) {
  // All three are unset so that no value from the machine running the test can supply a folder.
  ScopedEnv local("LOCALAPPDATA", nullptr);
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto paths = resolve_desktop_paths();
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().full(), "Windows local app data directory is unavailable");
}

}  // namespace
}  // namespace velmora::core
