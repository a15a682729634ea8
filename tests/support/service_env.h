// The folders a service test runs in: ProgramData, HOME and XDG_CONFIG_HOME all point into one
// fresh temporary folder, so the shared data folder and the account key are the test's own.
#pragma once

#include <filesystem>
#include <memory>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

class ServiceEnv {
 public:
  ServiceEnv();
  const std::filesystem::path& root() const { return dir_.path(); }
  // <root>/programdata/VelmoraAI
  std::filesystem::path data_dir() const;
  // The account key as the environment names it, where a service's defaults and the tunnel
  // library look: <root>/home/.config/velmora/secret.key
  std::filesystem::path env_key_file() const;

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> program_data_;
  std::unique_ptr<ScopedEnv> home_;
  std::unique_ptr<ScopedEnv> config_home_;
  std::unique_ptr<ScopedEnv> notify_socket_;
};

}  // namespace velmora::testing
