// Appends entries to the desktop error-report log: one append of the whole entry (so entries from
// several threads or the provider's writer never interleave) to a handle kept open while the path
// still names its file, so a busy sync costs a stat and a write per line.
#include "core/src/log/error_report_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/log_line.h"
#include "base/os_error.h"
#include "core/src/log/log_redaction.h"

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

namespace {

// Cut on a character boundary, so the kept part stays valid UTF-8 where it was.
std::string cap_entry(std::string entry) {
  if (entry.size() <= kMaxErrorReportEntry) return entry;
  size_t keep = kMaxErrorReportEntry - kCutMark.size() - 2;
  while (keep > 0 && (static_cast<unsigned char>(entry[keep]) & 0xC0) == 0x80) --keep;
  entry.resize(keep);
  entry.append(kCutMark).append("\n\n");
  return entry;
}

// Serialises the size check and the rename, so two threads never roll the same file twice.
std::mutex& roll_over_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The handle the entries go to, and which file it is; opened again when the path names another
// file (rolled over, removed or replaced from outside) or another path is set.
struct OpenLog {
  std::filesystem::path path;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

OpenLog& open_log() {
  static OpenLog log;
  return log;
}

// Rolls the file over when this entry would pass the limit; `info` is the path's current stat.
void roll_over_if_full(const std::filesystem::path& path, const struct stat& info, size_t adding) {
  if (!S_ISREG(info.st_mode)) return;
  if (static_cast<uint64_t>(info.st_size) + adding <= kErrorReportRollOverSize) return;
  std::filesystem::path older = path;
  older += kErrorReportOlderSuffix;
  (void)::rename(path.c_str(), older.c_str());
}

}  // namespace

Status append_error_report(std::string_view level, std::string_view target, std::string_view message,
                           std::optional<std::string_view> details) {
  const std::filesystem::path path = error_report_log_path();
  if (path.empty()) return Error("the error-report log has no folder yet");
  std::optional<std::string> safe_details;
  if (details) safe_details = redact_urls(*details);
  const std::string entry = cap_entry(format_desktop_log_entry(
      unix_millis_now(), level, target, redact_urls(message),
      safe_details ? std::optional<std::string_view>(*safe_details) : std::nullopt));

  std::lock_guard lock(roll_over_mutex());
  OpenLog& log = open_log();
  struct stat info {};
  bool present = ::lstat(path.c_str(), &info) == 0;
  if (present) {
    roll_over_if_full(path, info, entry.size());
    present = ::lstat(path.c_str(), &info) == 0;
  }
  const bool same_file = log.fd >= 0 && log.path == path && present && info.st_dev == log.device &&
                         info.st_ino == log.inode;
  if (!same_file) {
    log.close();
    if (path.has_parent_path()) VEL_CHECK(ensure_private_dir(path.parent_path()));
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      const int error = errno;
      ::close(fd);
      return os_error(error);
    }
    log = OpenLog{path, fd, opened.st_dev, opened.st_ino};
  }
  Status written = write_all(log.fd, entry);
  if (!written.ok()) log.close();  // opened afresh by the next entry
  return written;
}

}  // namespace velmora::core
