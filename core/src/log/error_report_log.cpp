// Appends entries to the desktop error-report log: one open, one append of the whole entry (so
// entries from several threads or the provider's writer never interleave), one close.
#include "core/src/log/error_report_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/clock.h"
#include "base/files.h"
#include "base/log_line.h"
#include "base/os_error.h"

namespace velmora::core {

std::filesystem::path desktop_data_dir() {
  if (const char* local = std::getenv("LOCALAPPDATA")) return std::filesystem::path(local) / "Kossam";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "Kossam";
}

std::filesystem::path error_report_log_path() { return desktop_data_dir() / kErrorReportLogName; }

Status append_error_report(std::string_view level, std::string_view target, std::string_view message,
                           std::optional<std::string_view> details) {
  const std::filesystem::path path = error_report_log_path();
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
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
