// Appending one entry to a service log; each append opens, writes and closes the file on its own, so a
// roll-over by another writer never leaves an entry in the old file.
#include "service_common/src/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/files.h"
#include "base/log_line.h"
#include "base/os_error.h"
#include "service_common/src/shared_folder.h"

namespace velmora::service {
namespace {

// systemd names the journal's stream in JOURNAL_STREAM as "<device>:<inode>"; standard error is it
// only while both still match (a child may inherit the variable with another stderr).
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == static_cast<unsigned long long>(info.st_dev) && inode == static_cast<unsigned long long>(info.st_ino);
}

int open_log(const std::filesystem::path& log_file) {
  return ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
}

}  // namespace

std::string journal_prefix(std::string_view level) {
  if (level == "ERROR") return "<3>";
  if (level == "WARN" || level == "WARNING") return "<4>";
  if (level == "DEBUG") return "<7>";
  return "<6>";
}

Status append_log_entry(const std::filesystem::path& log_file, std::string_view level, std::string_view action,
                        std::string_view message) {
  VEL_CHECK(ensure_shared_folder(log_file.parent_path()));
  std::string entry = format_service_log_entry(unix_millis_now(), level, action, message);
  if (stderr_is_journal()) {
    // The journal keeps its own time; the level goes in the prefix it reads.
    std::string line = journal_prefix(level);
    line.append(level).append(" ").append(action).append(": ").append(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    (void)write_all(STDERR_FILENO, line);
  }
  int fd = open_log(log_file);
  if (fd < 0) return os_error(errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) >= kServiceLogRollBytes) {
    ::close(fd);
    std::filesystem::path older = log_file;
    older += ".1";
    if (::rename(log_file.c_str(), older.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    fd = open_log(log_file);
    if (fd < 0) return os_error(errno);
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error("the log file is not a regular file: " + log_file.string());
  }
  Status status = write_all(fd, entry);
  if (::close(fd) != 0 && status.ok()) status = os_error(errno);
  return status;
}

}  // namespace velmora::service
