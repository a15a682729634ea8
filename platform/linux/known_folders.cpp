// Known folders on Linux: the Windows variables win when set, then the XDG base directories and HOME.
#include "platform/known_folders.h"

#include <cstdlib>

namespace velmora::platform {
namespace {

// XDG base-directory variables count only when they hold an absolute path.
std::optional<std::filesystem::path> xdg_dir(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> local_app_data_dir(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return std::filesystem::path(*local);
  if (auto xdg = xdg_dir(env, "XDG_DATA_HOME")) return *xdg;
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return Error("Windows local app data directory is unavailable");
}

std::optional<std::filesystem::path> user_profile_dir(const EnvLookup& env) {
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile);
  return home_dir(env);
}

std::filesystem::path program_data_dir(const EnvLookup& env) {
  if (auto data = env("ProgramData")) return std::filesystem::path(*data);
  return "/var/lib";
}

}  // namespace velmora::platform
