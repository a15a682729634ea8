// A private data world for core tests: app data, the secret-key folder and the user profile all live in
// one temporary folder.
#pragma once

#include "tests/support/temp_dir.h"

namespace velmora::core::testing {

class CoreWorld {
 public:
  CoreWorld()
      : local_("LOCALAPPDATA", (dir_ / "appdata").c_str()),
        xdg_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        profile_("USERPROFILE", (dir_ / "profile").c_str()),
        name_("COMPUTERNAME", "TEST-PC"),
        backend_("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9") {}

  std::filesystem::path data_dir() const { return dir_ / "appdata" / "Kossam"; }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::ScopedEnv local_, xdg_, profile_, name_, backend_;
};

}  // namespace velmora::core::testing
