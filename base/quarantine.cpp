// The quarantine rename of unreadable local files (device identity, stored login, database).
#include "base/quarantine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace velmora {
namespace {

// Past this many backups of one file in one second the rename fails instead of trying on.
constexpr unsigned kMaxQuarantineCounter = 99;

std::string utc_stamp() {
  auto since_epoch = std::chrono::floor<std::chrono::seconds>(clock().now().time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(since_epoch.count());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return std::string(text, length);
}

}  // namespace

Status quarantine_invalid_file(const std::filesystem::path& path, std::string_view failure_context) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};

  std::filesystem::path file = path;
  while (!file.has_filename() && file.has_relative_path()) file = file.parent_path();  // "dir/" names "dir"
  std::string name = file.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "bak";

  // A second bad file within the same second must not overwrite the first backup.
  const std::string stem = name + ".invalid." + utc_stamp();
  for (unsigned counter = 0; counter <= kMaxQuarantineCounter; ++counter) {
    std::string suffix = counter == 0 ? std::string() : "-" + std::to_string(counter);
    std::filesystem::path target = file.parent_path() / (stem + suffix + ".bak");
    int moved = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the no-replace flag: check first, at the cost of a small race.
      struct stat existing {};
      if (::lstat(target.c_str(), &existing) == 0) continue;
      moved = std::rename(file.c_str(), target.c_str());
    }
    if (moved == 0) return {};
    if (errno != EEXIST) return os_error(errno).context(std::string(failure_context));
  }
  return os_error(EEXIST).context(std::string(failure_context));
}

}  // namespace velmora
