// Local stamps, identity marks and conflicted-copy names.
#include "drive/sync/agreed_state.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "base/os_error.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::core {

LocalStamp stamp_of(const struct stat& st) {
  LocalStamp stamp;
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  return stamp;
}

std::optional<LocalStamp> read_local_stamp(const FolderHandle& folder, std::string_view name) {
  struct stat st {};
  if (!folder.stat_entry(name, st)) return std::nullopt;
  return stamp_of(st);
}

void mark_local_identity(const FolderHandle& folder, std::string_view name, std::string_view id) {
  const auto path = folder.entry_path(name);
  (void)::lsetxattr(path.c_str(), platform::kIdentityAttribute, id.data(), id.size(), 0);
}

Status drop_local_content(const FolderHandle& folder, std::string_view name, int64_t size) {
  int fd = ::openat(folder.fd(), std::string(name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int failure = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, std::max<int64_t>(size, 0)) == 0 ? 0 : errno;
  // A new mark: a download of the earlier version still under way leaves it in place.
  if (failure == 0) failure = platform::mark_dehydrated(fd);
  ::close(fd);
  if (failure != 0) return os_error(failure);
  return {};
}

std::string conflict_copy_name(std::string_view name) {
  const auto now = clock().now();
  std::time_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &utc);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (conflicted copy " + stamp + ")" + std::string(name.substr(dot));
}

}  // namespace velmora::core
