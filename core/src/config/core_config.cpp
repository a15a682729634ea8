// Builds CoreConfig from compiled-in values, two environment variables and the program's folders.
#include "core/src/config/core_config.h"

#include <cstdlib>

#include "base/utf8.h"

namespace velmora::core {
namespace {

// The variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv.
  return std::string(value);
}

Status create_dir(const std::filesystem::path& dir, const char* context) {
  Status made = ensure_private_dir(dir);
  if (!made.ok()) return std::move(made).error().context(context);
  return {};
}

}  // namespace

// "host//" becomes "host", and a text of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<CoreConfig> load_core_config(const DesktopPaths& paths) {
  CoreConfig config;
  config.data_dir = paths.data_dir;
  config.cache_dir = paths.cache_dir;
  config.user_profile_dir = paths.user_profile_dir;
  config.data_protection_key_file = paths.data_protection_key_file;

  // Callers append paths that begin with "/", such as "/auth/web-token", by plain concatenation,
  // so a slash left here would be doubled.
  config.api_base_url = strip_trailing_slashes(unicode_env("KOSSAM_MAIN_BACKEND_BASE_URL").value_or(kDefaultBackendOrigin));

  VEL_CHECK(create_dir(config.data_dir, "create Kossam data directory"));
  // With the paths from resolve_desktop_paths this is the data folder again; the second call finds
  // it in place and only repeats the checks.
  VEL_CHECK(create_dir(config.cache_dir, "create Kossam cache directory"));

  config.app_version = kAppVersion;
  config.platform = kPlatform;
  // The fallback applies when the variable is unset or not valid UTF-8; an empty value is kept as
  // the name.
  config.device_name = unicode_env("COMPUTERNAME").value_or("Windows PC");
  return config;
}

std::filesystem::path local_drive_root(const CoreConfig& config) {
  if (config.user_profile_dir) return *config.user_profile_dir / "Kossam";
  return config.data_dir / "Drive";
}

}  // namespace velmora::core
