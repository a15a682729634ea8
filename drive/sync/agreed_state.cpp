// Local stamps, identity marks and conflicted-copy names.
#include "drive/sync/agreed_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/os_error.h"
#include "drive/sync/drive_folder.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::core {

namespace {

bool born_since_agreed_at(int folder_fd, const char* entry, int64_t agreed_ctime_ns) {
  if (agreed_ctime_ns == 0) return false;
  struct statx sx {};
  if (::statx(folder_fd, entry, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return false;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec > agreed_ctime_ns;
}

}  // namespace

bool born_since_agreed(const FolderHandle& folder, std::string_view name, int64_t agreed_ctime_ns) {
  return born_since_agreed_at(folder.fd(), std::string(name).c_str(), agreed_ctime_ns);
}

bool born_since_agreed(const std::filesystem::path& entry, int64_t agreed_ctime_ns) {
  return born_since_agreed_at(AT_FDCWD, entry.c_str(), agreed_ctime_ns);
}

LocalStamp stamp_of(const struct stat& st) {
  LocalStamp stamp;
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

std::optional<LocalStamp> read_local_stamp(const FolderHandle& folder, std::string_view name) {
  struct stat st {};
  if (!folder.stat_entry(name, st)) return std::nullopt;
  return stamp_of(st);
}

std::optional<std::string> read_local_identity(const FolderHandle& folder, std::string_view name) {
  return platform::read_attribute(folder.entry_path(name), platform::kIdentityAttribute);
}

bool holds_only_fetched_bytes(const DesktopCore& core, const FolderHandle& folder, std::string_view name) {
  if (!drive_folder_mounted(core)) return false;
  return platform::read_attribute(folder.entry_path(name), platform::kDehydratedAttribute).has_value();
}

std::optional<std::string> sent_payload_digest(std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object() || !payload.contains("sha256") || !payload["sha256"].is_string()) return std::nullopt;
  return payload["sha256"].get<std::string>();
}

std::optional<std::string> sent_payload_name(std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object() || !payload.contains("sentAs") || !payload["sentAs"].is_string()) return std::nullopt;
  return payload["sentAs"].get<std::string>();
}

std::optional<std::string> sent_payload_id(std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object() || !payload.contains("sentId") || !payload["sentId"].is_string()) return std::nullopt;
  return payload["sentId"].get<std::string>();
}

std::optional<std::string> sent_payload_folder(std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  if (!payload.contains("folderId")) return std::string();
  if (!payload["folderId"].is_string()) return std::nullopt;
  return payload["folderId"].get<std::string>();
}

void mark_local_identity(const FolderHandle& folder, std::string_view name, std::string_view id) {
  const auto path = folder.entry_path(name);
  (void)::lsetxattr(path.c_str(), platform::kIdentityAttribute, id.data(), id.size(), 0);
}

void clear_local_identity(const FolderHandle& folder, std::string_view name) {
  const auto path = folder.entry_path(name);
  (void)::lremovexattr(path.c_str(), platform::kIdentityAttribute);
}

bool is_another_folder(const FolderHandle& folder, std::string_view name, std::string_view id,
                       uint64_t agreed_inode) {
  if (agreed_inode == 0 || agreed_inode == kEntryGiven.inode) return false;
  struct stat st {};
  if (!folder.stat_entry(name, st) || !S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_ino) == agreed_inode)
    return false;
  // The mark travels with the folder: a folder the layer made again for the same item keeps it.
  return read_local_identity(folder, name) != std::string(id);
}

Status drop_local_content(const FolderHandle& folder, std::string_view name, int64_t size, const LocalStamp& seen) {
  int fd = ::openat(folder.fd(), std::string(name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // Asked of the file just opened: one the user put at this name since it was looked at (a save that
  // replaces the file) carries no mark of the layer, and its bytes are the user's.
  if (!platform::read_attribute_of(fd, platform::kPlaceholderAttribute)) {
    ::close(fd);
    return Error("the entry is no placeholder");
  }
  // A handle open for writing through the mount holds a shared lock on the file: what it writes next
  // would land in a file marked as holding none of the user's. The file stays, to be judged as an edit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return Error("the entry is open for writing");
  }
  // What the decision saw is no promise of what stands now: a handle opened, written and closed since (or
  // a read's fetch writing into it) moved its stamp. The file stays, for the next scan to judge.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || stamp_of(st) != seen) {
    ::close(fd);
    return Error("the entry changed since it was looked at");
  }
  int failure = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, std::max<int64_t>(size, 0)) == 0 ? 0 : errno;
  // A new mark, with the new size: a download of the earlier version still under way leaves it in place,
  // and what that download writes past the size goes with its refusal.
  if (failure == 0) failure = platform::mark_dehydrated(fd, std::max<int64_t>(size, 0));
  ::close(fd);
  if (failure != 0) return os_error(failure);
  return {};
}

std::string conflict_copy_name(std::string_view name) { return conflict_copy_name(name, nullptr); }

std::string conflict_copy_prefix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (conflicted copy ";
}

std::string conflict_copy_name(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  const auto now = clock().now();
  std::time_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &utc);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  const std::string base = conflict_copy_prefix(name) + stamp + ")";
  const std::string extension(name.substr(dot));
  std::string copy = base + extension;
  // A second conflict of the same name within the same second never replaces the first copy.
  for (int n = 2; taken && taken(copy) && n < 1000; ++n) copy = base + " (" + std::to_string(n) + ")" + extension;
  return copy;
}

}  // namespace velmora::core
