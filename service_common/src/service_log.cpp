// Appending one entry to a service log; each append opens, writes and closes the file on its own.
#include "service_common/src/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/files.h"
#include "base/log_line.h"
#include "base/os_error.h"
#include "service_common/src/shared_folder.h"

namespace velmora::service {

Status append_log_entry(const std::filesystem::path& log_file, std::string_view level, std::string_view action,
                        std::string_view message) {
  VEL_CHECK(ensure_shared_folder(log_file.parent_path()));
  std::string entry = format_service_log_entry(unix_millis_now(), level, action, message);
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return os_error(errno);
  Status status = write_all(fd, entry);
  if (::close(fd) != 0 && status.ok()) status = os_error(errno);
  return status;
}

}  // namespace velmora::service
