// Per-test folders for the services.
#include "tests/support/service_env.h"

namespace velmora::testing {

// Creates home/.config with its parents and nothing below it; the folders behind data_dir() and
// env_key_file() are paths without content until something makes them.
ServiceEnv::ServiceEnv() {
  std::filesystem::create_directories(dir_.path() / "home" / ".config");
  program_data_ = std::make_unique<ScopedEnv>("ProgramData", (dir_.path() / "programdata").c_str());
  home_ = std::make_unique<ScopedEnv>("HOME", (dir_.path() / "home").c_str());
  config_home_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").c_str());
  // Unset, not redirected: under systemd a service would otherwise report to the real manager.
  notify_socket_ = std::make_unique<ScopedEnv>("NOTIFY_SOCKET", nullptr);
}

std::filesystem::path ServiceEnv::data_dir() const { return dir_.path() / "programdata" / "VelmoraAI"; }

std::filesystem::path ServiceEnv::env_key_file() const {
  return dir_.path() / "home" / ".config" / "velmora" / "secret.key";
}

}  // namespace velmora::testing
