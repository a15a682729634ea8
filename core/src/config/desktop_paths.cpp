// Resolves the desktop program's folders and creates its private data folder.
#include "core/src/config/desktop_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "platform/data_protection.h"

namespace velmora::core {

// Works out the program's folders as plain paths and, separately, makes a folder private on disk.
// resolve_desktop_paths touches no folder itself; a caller passes a resolved path to
// ensure_private_dir before using it. That function has make_missing_parents build the chain
// above, then creates and checks the last folder itself under stricter rules.
std::filesystem::path DesktopPaths::error_report_log() const { return data_dir / kErrorReportLogName; }

Result<DesktopPaths> resolve_desktop_paths(const platform::EnvLookup& env) {
  auto local = platform::local_app_data_dir(env);
  if (!local) return Error("Windows local app data directory is unavailable");
  DesktopPaths paths;
  paths.local_app_data_dir = *local;
  paths.data_dir = *local / "Kossam";
  paths.cache_dir = paths.data_dir;
  paths.user_profile_dir = platform::user_profile_dir(env);
  paths.data_protection_key_file = platform::data_protection_key_file(env).value_or(std::filesystem::path());
  return paths;
}

namespace {

// Missing parents are made 0700 too, as the base-directory rules ask; existing ones are not ours to change.
Status make_missing_parents(const std::filesystem::path& dir) {
  struct stat info{};
  // stat follows links, so a parent reached through a symbolic link is accepted; the empty path
  // ends the recursion for relative paths.
  if (dir.empty() || ::stat(dir.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return os_error(errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) VEL_CHECK(make_missing_parents(dir.parent_path()));
  // EEXIST is fine: another process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return Error("empty folder path");
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) return os_error(errno);
    if (dir.has_parent_path() && dir.parent_path() != dir) VEL_CHECK(make_missing_parents(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    // Looks again even after mkdir, because on EEXIST the entry may be a link, a file or another
    // user's folder.
    if (::lstat(dir.c_str(), &info) != 0) return os_error(errno);
  }
  // Must precede chmod, which would follow the link and change its target.
  if (S_ISLNK(info.st_mode)) return Error("refusing a symbolic link as a private folder: " + dir.string());
  if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
  if (info.st_uid != ::geteuid()) return Error("refusing a private folder owned by another user: " + dir.string());
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 are both set to 0700.
  // It also restores owner bits that a umask took from mkdir.
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

}  // namespace velmora::core
