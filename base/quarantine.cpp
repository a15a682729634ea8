// The quarantine rename of unreadable local files (device identity, stored login, database).
#include "base/quarantine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace velmora {
namespace {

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

  std::filesystem::path target = file.parent_path() / (name + ".invalid." + utc_stamp() + ".bak");
  if (std::rename(file.c_str(), target.c_str()) != 0) return os_error(errno).context(std::string(failure_context));
  return {};
}

}  // namespace velmora
