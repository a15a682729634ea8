// FUSE 3 file system over the backing folder: every operation maps the path into the backing folder;
// open, unlink, rmdir and rename go through the provider's callbacks first, whose work runs on other
// threads, so the FUSE threads only ever wait for an answer.
#define FUSE_USE_VERSION 312
#include "platform/fuse/fuse_cloud_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/process_runner.h"
#include "platform/file_attributes.h"
#include "platform/fuse/fuse_library.h"
#include "platform/fuse/mount_watchdog.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::platform {

namespace {

// libfuse, set by the first mount before it starts: every call below comes after.
std::atomic<const FuseLibrary*> loaded_fuse{nullptr};
const FuseLibrary& libfuse() { return *loaded_fuse.load(std::memory_order_acquire); }

bool internal_attribute(const char* name) {
  return std::strcmp(name, kIdentityAttribute) == 0 || std::strcmp(name, kDehydratedAttribute) == 0;
}

// What a file's backing entry was when the kernel was last told to drop its cached pages: while it
// stays so, the pages cached since are still the file's, and an open keeps them. The kernel's page
// cache belongs to the path's node, so records go by path.
struct ContentStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  static ContentStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const ContentStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

class PageCacheRecords {
 public:
  // Whether an open of `relative`, whose entry is `st` now, may keep the pages cached for it. When
  // not, the open drops them, and the entry is recorded as it is now if a later change is sure to
  // show in its change time; the record counts once that open is done (`confirm`), since another open
  // meanwhile could read pages the kernel has not dropped yet.
  bool keep(const std::string& relative, const struct stat& st, std::chrono::system_clock::time_point seen,
            std::optional<ContentStamp>* recorded) {
    const ContentStamp now = ContentStamp::of(st);
    std::lock_guard lock(mutex_);
    if (auto found = records_.find(relative); found != records_.end() && found->second.stamp == now)
      return found->second.confirmed;
    records_.erase(relative);
    if (told_apart(st.st_ctim, seen) && !outdated_.contains(relative)) {
      if (records_.size() >= kMaxRecords) records_.clear();  // forgetting only costs a reread
      records_.emplace(relative, Record{now, false});
      *recorded = now;
    }
    return false;
  }
  // The open that recorded `stamp` has ended, and with it the kernel's dropping of the pages.
  void confirm(const std::string& relative, const ContentStamp& stamp) {
    std::lock_guard lock(mutex_);
    if (auto found = records_.find(relative); found != records_.end() && found->second.stamp == stamp)
      found->second.confirmed = true;
  }
  void forget(const std::string& relative) {
    std::lock_guard lock(mutex_);
    records_.erase(relative);
  }
  // A handle on a backing file the path no longer leads to reads into the path's pages: until it
  // closes, no open keeps them.
  void outdated_opened(const std::string& relative) {
    std::lock_guard lock(mutex_);
    records_.erase(relative);
    ++outdated_[relative];
  }
  void outdated_closed(const std::string& relative) {
    std::lock_guard lock(mutex_);
    records_.erase(relative);
    if (auto found = outdated_.find(relative); found != outdated_.end() && --found->second <= 0) outdated_.erase(found);
  }
  // A folder renamed or removed: whatever lay below it is forgotten too.
  void forget_below(const std::string& relative) {
    std::lock_guard lock(mutex_);
    const std::string prefix = relative + "/";
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->first == relative || it->first.compare(0, prefix.size(), prefix) == 0) it = records_.erase(it);
      else ++it;
    }
  }

 private:
  static constexpr size_t kMaxRecords = 100000;
  // File systems stamp changes with a coarse clock (a tick; a whole second where the time stamps
  // carry no fractions), so a change in the same tick as the one recorded would keep its stamp. A
  // record is only made of an entry last changed well before it was looked at.
  static bool told_apart(const struct timespec& changed, std::chrono::system_clock::time_point seen) {
    const auto stamp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
    const auto margin = changed.tv_nsec == 0 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(50);
    return seen - stamp >= margin;
  }

  struct Record {
    ContentStamp stamp;
    bool confirmed = false;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, int> outdated_;
};

struct Mount {
  std::shared_ptr<PlaceholderFolder> folder;
  PageCacheRecords pages;
  struct fuse* fuse = nullptr;
  std::thread loop;
  std::thread watch;
  int stop_watch = -1;  // eventfd that ends the watch
  std::optional<MountWatchdog> watchdog;  // with auto_unmount: ended by the unmount
  // The loop's thread frees the file system once it has ended and the unmount is done with it, so
  // an unmount that could only detach (another process still in the folder) never waits for it.
  std::mutex mutex;
  std::condition_variable changed;
  bool unmounted = false;
};

Mount& mount_of_request() { return *static_cast<Mount*>(libfuse().fuse_get_context()->private_data); }

PlaceholderFolder& folder_of_request() { return *mount_of_request().folder; }

// "/a/b" as FUSE names it, relative to the root ("a/b"; "" for the root).
std::string relative_of(const char* path) {
  while (*path == '/') ++path;
  return path;
}

std::string backing_of(const char* path) { return folder_of_request().backing_path(relative_of(path)).string(); }

// An open file: its descriptor in the backing folder and, while its bytes still arrive, its part in
// the download.
struct Handle {
  int fd = -1;
  PlaceholderFolder::HydrationShare share;
  // The entry as this open recorded it for the page cache, with its path then.
  std::optional<ContentStamp> recorded;
  std::string relative;
  // The backing file this handle reads (none while it streams, past the cache), and the path it was
  // found outdated under.
  std::optional<std::pair<dev_t, ino_t>> file;
  std::optional<std::string> outdated;
};

Handle& handle_of(const struct fuse_file_info* fi) { return *reinterpret_cast<Handle*>(fi->fh); }
int fd_of(const struct fuse_file_info* fi) { return handle_of(fi).fd; }
// Folders are opened without a handle of ours; their calls go by path.
bool has_handle(const struct fuse_file_info* fi) { return fi && fi->fh; }

bool reader_gave_up() { return libfuse().fuse_interrupted() != 0; }

int fail() { return -errno; }

// Reads are answered by splicing the backing file's pages into the reply, which costs a fraction of
// copying them through a fresh buffer. A reply must fit one pipe, and an unprivileged process may
// not grow a pipe past 1 MiB, so requests stay well under that.
constexpr unsigned kMaxRead = 512 * 1024;

void* fs_init(struct fuse_conn_info* connection, struct fuse_config* config) {
  // The library finishes a splice that came up short with a plain read, so a reply is only short at
  // the file's end. Pages are copied, never moved: they stay the backing file's.
  connection->want |= connection->capable & FUSE_CAP_SPLICE_WRITE;
  connection->want &= ~FUSE_CAP_SPLICE_MOVE;
  connection->max_read = kMaxRead;
  config->use_ino = 0;
  config->hard_remove = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // The sync also changes content in the backing folder (downloads, conflicted copies, dropped
  // content) without the kernel knowing, so each open judges whether the cached pages still hold
  // (fs_open). Reads of an open file then come from the page cache without asking for the file's
  // attributes each time, as the kernel would with its own judgement on.
  config->auto_cache = 0;
  connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  return libfuse().fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (has_handle(fi)) return ::fstat(fd_of(fi), st) == 0 ? 0 : fail();
  return ::lstat(backing_of(path).c_str(), st) == 0 ? 0 : fail();
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  folder_of_request().populate(relative_of(path));
  DIR* dir = ::opendir(backing_of(path).c_str());
  if (!dir) return fail();
  while (struct dirent* entry = ::readdir(dir)) {
    // Each entry's kind goes with its name, as the backing folder gives it, so a listing program
    // need not ask for every entry's attributes to tell folders from files.
    struct stat kind {};
    kind.st_mode = DTTOIF(entry->d_type);
    const struct stat* known = entry->d_type == DT_UNKNOWN ? nullptr : &kind;
    if (fill(buffer, entry->d_name, known, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(dir);
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  auto& folder = folder_of_request();
  const std::string relative = relative_of(path);
  const auto backing = folder.backing_path(relative);
  const bool dehydrated = has_attribute(backing, kDehydratedAttribute);
  auto handle = std::make_unique<Handle>();
  if (fi->flags & O_TRUNC) {
    // A download a reader started ends first; its outcome no longer matters once it is done.
    (void)folder.settle_hydration(relative, reader_gave_up);
  } else if (dehydrated) {
    // A reader starts as soon as its first bytes are in place; a writer waits for the whole checked
    // file, so the download never writes over what it wrote.
    const int failure = (fi->flags & O_ACCMODE) == O_RDONLY
                            ? folder.start_streaming(relative, reader_gave_up, handle->share)
                            : folder.hydrate(relative, reader_gave_up);
    if (failure != 0) return -failure;
  }
  handle->fd = ::open(backing.c_str(), (fi->flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
  if (handle->fd < 0) {
    const int failure = errno;
    folder.release(handle->share);
    return -failure;
  }
  // A truncating open replaces the content, so nothing needs fetching.
  if (fi->flags & O_TRUNC) ::lremovexattr(backing.c_str(), kDehydratedAttribute);
  // A handle that may write holds a shared lock on the file while it is open, so the sync drops no
  // content from under it (drop_local_content asks for the exclusive one). Content dropped between
  // the fetch above and the lock is fetched again before the handle writes.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    (void)::flock(handle->fd, LOCK_SH);
    if (!(fi->flags & O_TRUNC) && has_attribute(backing, kDehydratedAttribute)) {
      if (const int failure = folder.hydrate(relative, reader_gave_up); failure != 0) {
        ::close(handle->fd);
        folder.release(handle->share);
        return -failure;
      }
    }
  }
  // An open while the file is fetched reads past the cache; any other keeps the cached pages only
  // while the entry is what it was when they were last dropped.
  const bool started_over = folder.take_started_over(relative);
  auto& pages = mount_of_request().pages;
  bool keep = false;
  if (handle->share.hydration || started_over || (fi->flags & O_TRUNC)) {
    pages.forget(relative);
  } else {
    const auto seen = clock().now();
    struct stat st {};
    if (::fstat(handle->fd, &st) == 0 && S_ISREG(st.st_mode)) {
      keep = pages.keep(relative, st, seen, &handle->recorded);
      handle->file = std::make_pair(st.st_dev, st.st_ino);
    } else {
      pages.forget(relative);
    }
    if (handle->recorded) handle->relative = relative;
  }
  fi->keep_cache = keep ? 1 : 0;
  fi->direct_io = handle->share.hydration ? 1 : 0;
  fi->fh = reinterpret_cast<uint64_t>(handle.release());
  return 0;
}

int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  auto handle = std::make_unique<Handle>();
  handle->fd = ::open(backing_of(path).c_str(), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (handle->fd < 0) return fail();
  fi->fh = reinterpret_cast<uint64_t>(handle.release());
  return 0;
}

// While the file still arrives, a read waits for the bytes it asks for (or the end); the handle
// reads past the kernel's page cache then, so a reader's signal reaches the wait. Those bytes are read
// here and handed over only once the download has not failed since: its failure drops them, and a
// read that met the file after that would return what stands there then.
int read_while_fetched(Handle& handle, struct fuse_bufvec** out, size_t size, off_t offset) {
  auto& folder = folder_of_request();
  const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(size);
  char* bytes = static_cast<char*>(std::malloc(std::max<size_t>(size, 1)));
  if (!bytes) return -ENOMEM;
  while (true) {
    if (int failure = folder.wait_for_bytes(handle.share, end, reader_gave_up); failure != 0) {
      std::free(bytes);
      return -failure;
    }
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(handle.fd, bytes + got, size - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int failure = errno;
        std::free(bytes);
        return -failure;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    const int kept = folder.kept_bytes(handle.share, offset + static_cast<int64_t>(got));
    if (kept == EAGAIN) continue;  // started over: read again what the next source wrote
    if (kept != 0) {
      std::free(bytes);
      return -kept;
    }
    auto* buffers = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (!buffers) {
      std::free(bytes);
      return -ENOMEM;
    }
    *buffers = FUSE_BUFVEC_INIT(got);
    buffers->buf[0].mem = bytes;  // the library frees it after the reply
    *out = buffers;
    return 0;
  }
}

int fs_read_buf(const char* path, struct fuse_bufvec** out, size_t size, off_t offset, struct fuse_file_info* fi) {
  Handle& handle = handle_of(fi);
  if (handle.share.hydration) return read_while_fetched(handle, out, size, offset);
  // The pages this read fills are the path's, shared by every handle on it: a handle still on a file
  // the sync has since replaced fills them with the earlier content, so the next open must drop them.
  if (handle.file && !handle.outdated && path) {
    std::string relative = relative_of(path);
    struct stat st {};
    if (::lstat(folder_of_request().backing_path(relative).c_str(), &st) != 0 ||
        std::make_pair(st.st_dev, st.st_ino) != *handle.file) {
      mount_of_request().pages.outdated_opened(relative);
      handle.outdated = std::move(relative);
    }
  }
  auto* buffers = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
  if (!buffers) return -ENOMEM;
  // The library splices the whole range from the backing file (to its end) into the reply.
  *buffers = FUSE_BUFVEC_INIT(size);
  buffers->buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffers->buf[0].fd = handle.fd;
  buffers->buf[0].pos = offset;
  *out = buffers;
  return 0;
}

int fs_write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  ssize_t put = ::pwrite(fd_of(fi), buffer, size, offset);
  return put < 0 ? fail() : static_cast<int>(put);
}

int fs_release(const char*, struct fuse_file_info* fi) {
  std::unique_ptr<Handle> handle(&handle_of(fi));
  if (handle->recorded) mount_of_request().pages.confirm(handle->relative, *handle->recorded);
  if (handle->outdated) mount_of_request().pages.outdated_closed(*handle->outdated);
  // The last reader gone before the file arrived stops its download.
  folder_of_request().release(handle->share);
  ::close(handle->fd);
  return 0;
}

int fs_fsync(const char*, int data_only, struct fuse_file_info* fi) {
  int fd = fd_of(fi);
  return (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (has_handle(fi)) return ::ftruncate(fd_of(fi), size) == 0 ? 0 : fail();
  auto& folder = folder_of_request();
  const std::string relative = relative_of(path);
  const auto backing = folder.backing_path(relative);
  if (size == 0) {
    // As with a truncating open, a download a reader started ends first: it never writes into what
    // the caller writes next.
    (void)folder.settle_hydration(relative, reader_gave_up);
    ::lremovexattr(backing.c_str(), kDehydratedAttribute);
  } else if (int failure = folder.hydrate(relative, [] { return libfuse().fuse_interrupted() != 0; }); failure != 0) {
    return -failure;
  }
  return ::truncate(backing.c_str(), size) == 0 ? 0 : fail();
}

// Links carried over from a plain drive folder show as they are; the mount makes none itself.
int fs_readlink(const char* path, char* buffer, size_t size) {
  if (size == 0) return -EINVAL;
  ssize_t got = ::readlink(backing_of(path).c_str(), buffer, size - 1);
  if (got < 0) return fail();
  buffer[got] = '\0';
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) { return ::mkdir(backing_of(path).c_str(), mode) == 0 ? 0 : fail(); }

int fs_unlink(const char* path) {
  auto& folder = folder_of_request();
  const std::string relative = relative_of(path);
  struct stat st {};
  if (::lstat(folder.backing_path(relative).c_str(), &st) != 0) return fail();
  if (int failure = folder.notify_delete(relative); failure != 0) return -failure;
  if (::unlink(folder.backing_path(relative).c_str()) != 0) return fail();
  mount_of_request().pages.forget(relative);
  return 0;
}

int fs_rmdir(const char* path) {
  auto& folder = folder_of_request();
  const std::string relative = relative_of(path);
  const auto backing = folder.backing_path(relative);
  struct stat st {};
  if (::lstat(backing.c_str(), &st) != 0) return fail();
  // A folder that cannot go (not empty) is refused before the provider hears of it.
  if (DIR* dir = ::opendir(backing.c_str())) {
    bool empty = true;
    while (struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    ::closedir(dir);
    if (!empty) return -ENOTEMPTY;
  }
  if (int failure = folder.notify_delete(relative); failure != 0) return -failure;
  return ::rmdir(backing.c_str()) == 0 ? 0 : fail();
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  auto& folder = folder_of_request();
  const std::string relative_from = relative_of(from);
  const std::string relative_to = relative_of(to);
  const auto backing_from = folder.backing_path(relative_from);
  const auto backing_to = folder.backing_path(relative_to);
  struct stat st {};
  if (::lstat(backing_from.c_str(), &st) != 0) return fail();
  if ((flags & RENAME_NOREPLACE) && ::lstat(backing_to.c_str(), &st) == 0) return -EEXIST;
  if (int failure = folder.notify_rename(relative_from, relative_to); failure != 0) return -failure;
  if (::renameat2(AT_FDCWD, backing_from.c_str(), AT_FDCWD, backing_to.c_str(), flags) != 0) return fail();
  // The kernel moves the nodes, and their pages, to names whose records say nothing of them.
  mount_of_request().pages.forget_below(relative_from);
  mount_of_request().pages.forget_below(relative_to);
  return 0;
}

int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (has_handle(fi)) return ::fchmod(fd_of(fi), mode) == 0 ? 0 : fail();
  return ::chmod(backing_of(path).c_str(), mode) == 0 ? 0 : fail();
}

// The backing folder is the program's own, so entries keep the owner it gives them: a change of owner
// or group to what the entry already has (as `tar` and `cp -p` ask for) succeeds, any other is refused.
int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  struct stat st {};
  const int got = has_handle(fi) ? ::fstat(fd_of(fi), &st) : ::lstat(backing_of(path).c_str(), &st);
  if (got != 0) return fail();
  const bool same_owner = uid == static_cast<uid_t>(-1) || uid == st.st_uid;
  const bool same_group = gid == static_cast<gid_t>(-1) || gid == st.st_gid;
  return same_owner && same_group ? 0 : -EPERM;
}

// The service holds files and folders only: links and special files are refused as a file system
// without them refuses them, before anything is made.
int fs_mknod(const char*, mode_t, dev_t) { return -EPERM; }
int fs_symlink(const char*, const char*) { return -EPERM; }
int fs_link(const char*, const char*) { return -EPERM; }

int fs_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  if (has_handle(fi)) return ::futimens(fd_of(fi), times) == 0 ? 0 : fail();
  return ::utimensat(AT_FDCWD, backing_of(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fs_statfs(const char* path, struct statvfs* st) {
  return ::statvfs(backing_of(path).c_str(), st) == 0 ? 0 : fail();
}

int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
  if (internal_attribute(name)) return -ENODATA;
  ssize_t got = ::lgetxattr(backing_of(path).c_str(), name, value, size);
  return got < 0 ? fail() : static_cast<int>(got);
}

int fs_listxattr(const char* path, char* list, size_t size) {
  const std::string backing = backing_of(path);
  ssize_t got = ::llistxattr(backing.c_str(), nullptr, 0);
  if (got < 0) return fail();
  std::string names(static_cast<size_t>(got), '\0');
  got = ::llistxattr(backing.c_str(), names.data(), names.size());
  if (got < 0) return fail();
  names.resize(static_cast<size_t>(got));
  std::string shown;
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    if (!name.empty() && !internal_attribute(name.c_str())) shown += name + '\0';
    at = end + 1;
  }
  if (size == 0) return static_cast<int>(shown.size());
  if (shown.size() > size) return -ERANGE;
  std::memcpy(list, shown.data(), shown.size());
  return static_cast<int>(shown.size());
}

// The placeholder mark and the internal marks belong to the layer; the system mark is the user's.
int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  if (internal_attribute(name) || std::strcmp(name, kPlaceholderAttribute) == 0) return -EPERM;
  return ::lsetxattr(backing_of(path).c_str(), name, value, size, flags) == 0 ? 0 : fail();
}

int fs_removexattr(const char* path, const char* name) {
  if (internal_attribute(name) || std::strcmp(name, kPlaceholderAttribute) == 0) return -EPERM;
  return ::lremovexattr(backing_of(path).c_str(), name) == 0 ? 0 : fail();
}

struct fuse_operations make_operations() {
  struct fuse_operations ops {};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read_buf = fs_read_buf;
  ops.write = fs_write;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.truncate = fs_truncate;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.mknod = fs_mknod;
  ops.symlink = fs_symlink;
  ops.link = fs_link;
  ops.utimens = fs_utimens;
  ops.statfs = fs_statfs;
  ops.getxattr = fs_getxattr;
  ops.listxattr = fs_listxattr;
  ops.setxattr = fs_setxattr;
  ops.removexattr = fs_removexattr;
  return ops;
}

// The first name beside `name` in `folder` that nothing holds: "a (2).txt", "a (3).txt", ...
std::filesystem::path free_numbered_name(const std::filesystem::path& folder, const std::filesystem::path& name) {
  const std::string stem = name.stem().string(), extension = name.extension().string();
  for (int number = 2; number < 1000; ++number) {
    auto candidate = folder / (stem + " (" + std::to_string(number) + ")" + extension);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return {};
}

// Two files of one size read alike to their ends.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::string one(65536, '\0'), two(65536, '\0');
  while (first && second) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(two.data(), static_cast<std::streamsize>(two.size()));
    if (first.gcount() != second.gcount() || one.compare(0, static_cast<size_t>(first.gcount()), two, 0,
                                                         static_cast<size_t>(second.gcount())) != 0)
      return false;
  }
  return first.eof() && second.eof();
}

// Moves what a plain drive folder holds into the backing folder, so the mount does not hide it (what
// the user put there while the mount was away, say). A folder of a name the backing folder holds as a
// folder is merged into it; another entry of a taken name goes beside it under a numbered name, save a
// file of the same bytes or an unfetched placeholder, which holds nothing of the user's and goes.
void adopt_plain_entries(const std::filesystem::path& root, const std::filesystem::path& backing, int depth = 0) {
  constexpr int kMostDepth = 64;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto& from = entry.path();
    auto target = backing / from.filename();
    struct stat here {}, there {};
    if (::lstat(from.c_str(), &here) != 0) continue;
    if (::lstat(target.c_str(), &there) == 0) {
      if (S_ISDIR(here.st_mode) && S_ISDIR(there.st_mode)) {
        if (depth < kMostDepth) adopt_plain_entries(from, target, depth + 1);
        ::rmdir(from.c_str());  // stays where something in it could not go
        continue;
      }
      if (S_ISREG(here.st_mode) && (has_attribute(from, kDehydratedAttribute) ||
                                    (S_ISREG(there.st_mode) && here.st_size == there.st_size && same_bytes(from, target)))) {
        ::unlink(from.c_str());
        continue;
      }
      target = free_numbered_name(backing, from.filename());
      if (target.empty()) continue;
    }
    ::rename(from.c_str(), target.c_str());  // another file system: the entry stays hidden
  }
}

}  // namespace

std::optional<std::string> fuse_unavailable_reason() {
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0) return std::string("FUSE is not available: /dev/fuse is missing");
  if (::access("/dev/fuse", R_OK | W_OK) != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0)
    return std::string("FUSE is not available: no permission to use /dev/fuse and fusermount3 is missing");
  return std::nullopt;
}

// Follows the mount table until `stop` is signalled or the mount on `root` is gone, then tells `gone`.
static void watch_mount(const std::filesystem::path& root, int stop, const std::function<void()>& gone) {
  int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (table < 0) return;
  while (true) {
    struct pollfd waits[2] = {{stop, POLLIN, 0}, {table, POLLPRI, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents) break;
    if ((waits[1].revents & (POLLPRI | POLLERR)) && !drive_mount_listed(root)) {
      gone();
      break;
    }
  }
  ::close(table);
}

// A plain (not lazy) unmount: it fails at once, without waiting, while anything uses the folder.
static bool unmount_unless_busy(const std::filesystem::path& path) {
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return true;
  if (errno == EBUSY || errno == EINVAL || errno == ENOENT) return false;
  ProcessRequest request;
  request.program = "fusermount3";
  request.args = {"-u", "-q", path.string()};
  request.timeout = std::chrono::seconds(5);
  auto ran = process_runner().run(request);
  return ran.ok() && ran->success();
}

bool drive_mount_listed(const std::filesystem::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  const std::string wanted = path.lexically_normal().string();
  while (std::getline(table, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [fields...] - <type> <source> <options>"
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped != wanted) continue;
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 13, "fuse.velmora ") == 0) return true;
  }
  return false;
}

bool detach_stale_mount(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  ProcessRequest request;
  request.program = "fusermount3";
  request.args = {"-u", "-z", path.string()};
  auto ran = process_runner().run(request);
  return ran.ok() && ran->success();
}

struct FuseCloudFiles::Impl {
  Impl(std::filesystem::path registration, std::filesystem::path backing_folder, bool with_watchdog)
      : records(std::move(registration)), backing(std::move(backing_folder)), watchdog(with_watchdog) {}

  RegistrationRecords records;
  std::filesystem::path backing;
  bool watchdog;
  std::mutex mutex;
  std::optional<std::filesystem::path> registered_root;
  std::shared_ptr<Mount> mount;
  // A mount being made, or taken out and being unmounted, with no lock held: either may run
  // fusermount3. A connect waits for both to end (an unmount goes by path and would take a new mount
  // there down); the other calls find no mount meanwhile and answer at once.
  bool mounting = false;
  bool unmounting = false;
  std::condition_variable settled;
  bool changing() const { return mounting || unmounting; }
  ConnectionKey next_key = 0x4655;
  std::shared_ptr<const std::function<void(ConnectionKey)>> lost;

  // Under the lock: starts the mount's loop and its watch, and makes it the layer's mount.
  void install(std::shared_ptr<Mount> shared) {
    shared->loop = std::thread([shared] {
      // Reads may wait for their bytes to arrive, so threads are not capped at a few.
      struct fuse_loop_config* config = libfuse().fuse_loop_cfg_create();
      if (config) libfuse().fuse_loop_cfg_set_max_threads(config, 64);
      libfuse().fuse_loop_mt(shared->fuse, config);
      if (config) libfuse().fuse_loop_cfg_destroy(config);
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->unmounted; });
      libfuse().fuse_destroy(shared->fuse);
      shared->fuse = nullptr;
    });
    shared->stop_watch = ::eventfd(0, EFD_CLOEXEC);
    if (shared->stop_watch >= 0) {
      shared->watch = std::thread([root = shared->folder->root(), key = shared->folder->key(),
                                   stop = shared->stop_watch, lost = lost] {
        watch_mount(root, stop, [key, lost] {
          // On a thread of its own: the handler may disconnect, which ends this watch.
          if (lost && *lost) std::thread([key, lost] { (*lost)(key); }).detach();
        });
      });
    }
    mount = std::move(shared);
  }

  // Under the lock: no other call finds the mount from here on, so no second unmount starts on it.
  std::shared_ptr<Mount> take_mount() {
    if (mount) unmounting = true;
    return std::exchange(mount, nullptr);
  }

  // Without the lock: unmounts what `take_mount` gave, then lets a waiting connect go on.
  void unmount_taken(std::shared_ptr<Mount> taken) {
    if (!taken) return;
    unmount(*taken);
    taken.reset();
    {
      std::lock_guard lock(mutex);
      unmounting = false;
    }
    settled.notify_all();
  }

  static void stop_watching(Mount& mount) {
    if (mount.stop_watch >= 0) {
      const uint64_t one = 1;
      // Adding one to a fresh blocking eventfd only fails on a bad descriptor, which the check above excludes.
      if (::write(mount.stop_watch, &one, sizeof one) < 0) {}
    }
    if (mount.watch.joinable()) {
      if (mount.watch.get_id() == std::this_thread::get_id()) mount.watch.detach();
      else mount.watch.join();
    }
    if (mount.stop_watch >= 0) ::close(mount.stop_watch);
    mount.stop_watch = -1;
  }

  static void unmount(Mount& mount) {
    stop_watching(mount);
    mount.folder->close();
    libfuse().fuse_exit(mount.fuse);
    // Unmounted outright only when nothing uses the folder: then the kernel ends the connection and
    // the loop returns. A folder held open (a shell's working folder) is detached instead, and its
    // loop ends whenever the last user leaves, on its own thread.
    const bool gone = unmount_unless_busy(mount.folder->root());
    libfuse().fuse_unmount(mount.fuse);
    // Gone or detached by now: the watchdog would otherwise wait for the end of the program.
    if (mount.watchdog) end_mount_watchdog(*mount.watchdog);
    {
      std::lock_guard lock(mount.mutex);
      mount.unmounted = true;
    }
    mount.changed.notify_all();
    if (mount.loop.joinable()) {
      if (gone) mount.loop.join();
      else mount.loop.detach();
    }
  }
};

FuseCloudFiles::FuseCloudFiles(std::filesystem::path registration_folder, std::filesystem::path backing_folder,
                               bool watchdog)
    : impl_(std::make_unique<Impl>(std::move(registration_folder), std::move(backing_folder), watchdog)) {}

FuseCloudFiles::~FuseCloudFiles() {
  std::shared_ptr<Mount> taken;
  {
    std::unique_lock lock(impl_->mutex);
    // A connect or disconnect still under way on another thread uses this layer until it ends.
    impl_->settled.wait(lock, [&] { return !impl_->changing(); });
    taken = impl_->take_mount();
  }
  impl_->unmount_taken(std::move(taken));
}

void FuseCloudFiles::release_stale_mount(const std::filesystem::path& root) { detach_stale_mount(root); }

const std::filesystem::path& FuseCloudFiles::backing_folder() const { return impl_->backing; }

std::optional<std::filesystem::path> FuseCloudFiles::content_folder(ConnectionKey key) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->mount || impl_->mount->folder->key() != key) return std::nullopt;
  return impl_->mount->folder->backing();
}

void FuseCloudFiles::on_connection_lost(std::function<void(ConnectionKey)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->lost = std::make_shared<const std::function<void(ConnectionKey)>>(std::move(handler));
}

HResult FuseCloudFiles::register_sync_root(const std::filesystem::path& root, const SyncRegistration& registration,
                                           const SyncPolicies& policies, uint32_t) {
  detach_stale_mount(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return hresult_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return hresult_from_errno(ENOTDIR);
  if (!impl_->records.write_provider(root, registration, policies).ok()) return hresult_from_errno(EACCES);
  std::lock_guard lock(impl_->mutex);
  impl_->registered_root = root.lexically_normal();
  return kHrOk;
}

HResult FuseCloudFiles::unregister_sync_root(const std::filesystem::path& root) {
  (void)impl_->records.remove_provider_for_root(root);
  std::lock_guard lock(impl_->mutex);
  if (!impl_->registered_root || *impl_->registered_root != root.lexically_normal()) return hresult_from_errno(ENOENT);
  impl_->registered_root.reset();
  return kHrOk;
}

HResult FuseCloudFiles::connect_sync_root(const std::filesystem::path& root,
                                          std::span<const CallbackRegistration> callbacks, uint32_t,
                                          ConnectionKey* key, std::string* failure_detail) {
  auto refuse = [&](HResult hr, std::string detail) {
    if (failure_detail) *failure_detail = std::move(detail);
    return hr;
  };
  const auto normal = root.lexically_normal();
  ConnectionKey made = 0;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->settled.wait(lock, [&] { return !impl_->changing(); });
    if (!impl_->registered_root || *impl_->registered_root != normal)
      return refuse(kHrNotConnected, "the folder is not registered as a sync root");
    if (impl_->mount) return refuse(hresult_from_errno(EEXIST), "the drive folder is already mounted");
    impl_->mounting = true;
    made = impl_->next_key++;
  }
  // The mount is made unlocked (a stale mount's detach and the mount itself may run fusermount3), and
  // handed over, with its threads started, in the same step that ends `mounting`.
  std::shared_ptr<Mount> made_mount;
  struct EndMounting {
    FuseCloudFiles::Impl& impl;
    std::shared_ptr<Mount>& made;
    ~EndMounting() {
      {
        std::lock_guard lock(impl.mutex);
        if (made) impl.install(std::move(made));
        impl.mounting = false;
      }
      impl.settled.notify_all();
    }
  } end_mounting{*impl_, made_mount};
  if (auto reason = fuse_unavailable_reason()) return refuse(kHrNotConnected, *reason);
  auto library = fuse_library();
  if (!library.ok()) return refuse(kHrNotConnected, "FUSE is not available: " + library.error().full());
  loaded_fuse.store(*library, std::memory_order_release);
  const auto backing = impl_->backing.lexically_normal();
  auto [inside, _] = std::mismatch(normal.begin(), normal.end(), backing.begin(), backing.end());
  if (inside == normal.end())
    return refuse(hresult_from_errno(EINVAL), "the backing folder lies inside the drive folder");
  if (!create_folders(backing).ok() || ::chmod(backing.c_str(), 0700) != 0)
    return refuse(hresult_from_errno(EACCES), "cannot create the backing folder " + backing.string());
  detach_stale_mount(normal);
  adopt_plain_entries(normal, backing);

  auto mount = std::make_unique<Mount>();
  mount->folder = std::make_shared<PlaceholderFolder>(normal, backing, made, callbacks);
  const struct fuse_operations ops = make_operations();
  // With auto_unmount, fusermount3 stays behind as a watchdog that removes the mount even when the
  // program is killed; where that cannot run, a plain mount (detached at the next start if need be).
  const std::string max_read = ",max_read=" + std::to_string(kMaxRead);
  for (const char* options : {"fsname=velmora-drive,subtype=velmora,default_permissions,auto_unmount",
                              "fsname=velmora-drive,subtype=velmora,default_permissions"}) {
    if (!impl_->watchdog && std::string_view(options).ends_with("auto_unmount")) continue;
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    libfuse().fuse_opt_add_arg(&args, "velmora-drive");
    libfuse().fuse_opt_add_arg(&args, "-o");
    libfuse().fuse_opt_add_arg(&args, (options + max_read).c_str());
    mount->fuse = libfuse().fuse_new(&args, &ops, sizeof ops, mount.get());
    libfuse().fuse_opt_free_args(&args);
    if (!mount->fuse) return refuse(kHrFail, "FUSE could not set up the file system");
    const bool watched = std::string_view(options).ends_with("auto_unmount");
    const WatchdogBaseline before = watched ? watchdog_baseline() : WatchdogBaseline{};
    if (libfuse().fuse_mount(mount->fuse, normal.c_str()) == 0) {
      if (watched) mount->watchdog = find_mount_watchdog(before, normal);
      break;
    }
    libfuse().fuse_destroy(mount->fuse);
    mount->fuse = nullptr;
  }
  if (!mount->fuse) {
    return refuse(kHrNotConnected, "FUSE could not mount " + normal.string() +
                                       " (no permission to mount, or fusermount3 failed)");
  }
  made_mount = std::move(mount);
  if (key) *key = made;
  return kHrOk;
}

HResult FuseCloudFiles::disconnect_sync_root(ConnectionKey key) {
  std::shared_ptr<Mount> taken;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->mount || impl_->mount->folder->key() != key) return kHrInvalidArg;
    taken = impl_->take_mount();
  }
  impl_->unmount_taken(std::move(taken));
  return kHrOk;
}

HResult FuseCloudFiles::create_placeholders(const std::filesystem::path& directory,
                                            std::span<PlaceholderCreateInfo> entries, uint32_t,
                                            uint32_t* entries_processed) {
  if (entries_processed) *entries_processed = 0;
  std::shared_ptr<PlaceholderFolder> folder;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->mount) return kHrNotConnected;
    folder = impl_->mount->folder;
  }
  auto relative = folder->relative(directory);
  if (!relative) return kHrInvalidArg;
  // Straight into the backing folder: the mount is never asked from inside the layer.
  return folder->create_placeholders(*relative, entries, entries_processed);
}

HResult FuseCloudFiles::execute(const OperationInfo& info, const OperationParameters& parameters) {
  std::shared_ptr<PlaceholderFolder> folder;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->mount) return kHrNotConnected;
    folder = impl_->mount->folder;
  }
  return folder->execute(info, parameters);
}

Status FuseCloudFiles::shell_register(const ShellSyncRootInfo& info) { return impl_->records.write_shell(info); }
Status FuseCloudFiles::shell_unregister(const std::string& id) { return impl_->records.remove_shell(id); }
Status FuseCloudFiles::delete_registration_key(std::string_view key) { return impl_->records.delete_key(key); }

}  // namespace velmora::platform
