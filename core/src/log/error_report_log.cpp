// Appends entries to the desktop error-report log: one open, one append of the whole entry (so
// entries from several threads or the provider's writer never interleave), one close.
#include "core/src/log/error_report_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/log_line.h"
#include "base/os_error.h"
#include "core/src/runtime/desktop_paths.h"

namespace velmora::core {

namespace {

std::mutex& log_path_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& log_path() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

void set_error_report_log_path(std::filesystem::path path) {
  std::lock_guard lock(log_path_mutex());
  log_path() = std::move(path);
}

std::filesystem::path error_report_log_path() {
  std::lock_guard lock(log_path_mutex());
  return log_path();
}

Status append_error_report(std::string_view level, std::string_view target, std::string_view message,
                           std::optional<std::string_view> details) {
  const std::filesystem::path path = error_report_log_path();
  if (path.empty()) return Error("the error-report log has no folder yet");
  if (path.has_parent_path()) VEL_CHECK(ensure_private_dir(path.parent_path()));
  const std::string entry = format_desktop_log_entry(unix_millis_now(), level, target, message,
                                                       details);

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  Status written = write_all(fd, entry);
  if (!written.ok()) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace velmora::core
