// Directory listing with O_NOFOLLOW and the entry kinds the directory itself reports.
#include "core/src/sync/local_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace velmora::core {

namespace {

LocalEntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return LocalEntryKind::Directory;
  if (S_ISREG(mode)) return LocalEntryKind::File;
  if (S_ISLNK(mode)) return LocalEntryKind::Link;
  return LocalEntryKind::Other;
}

}  // namespace

Result<std::vector<LocalEntry>> list_local_directory(const std::filesystem::path& directory, bool follow_link,
                                                     const char* list_context, const char* entry_context) {
  // Without follow_link, a link as the last component makes the open fail instead of listing its
  // target; links higher up in the path are still followed.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::open(directory.c_str(), flags);
  if (fd < 0) return os_error(errno).context(list_context);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // The close may overwrite errno, so the code of the failed fdopendir is kept first. Once
    // fdopendir succeeds the stream owns the descriptor, and closedir releases both.
    int saved = errno;
    ::close(fd);
    return os_error(saved).context(list_context);
  }
  std::vector<LocalEntry> entries;
  Error failure;
  bool failed = false;
  for (;;) {
    // readdir returns null at the end of the directory and on an error alike; clearing errno
    // before the call is what tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        failure = os_error(errno).context(entry_context);
        failed = true;
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    LocalEntry out{entry->d_name, LocalEntryKind::Other};
    switch (entry->d_type) {
      case DT_DIR: out.kind = LocalEntryKind::Directory; break;
      case DT_REG: out.kind = LocalEntryKind::File; break;
      case DT_LNK: out.kind = LocalEntryKind::Link; break;
      // Some file systems report no type with the entry. The look-up goes through the open
      // directory and does not follow links, so a link to a folder is still listed as Link.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failure = os_error(errno).context(entry_context);
          failed = true;
        } else {
          out.kind = kind_of_mode(st.st_mode);
        }
        break;
      }
      default: break;
    }
    // The breaks above leave just the switch; this one ends the loop, and the entries gathered so
    // far are dropped in favour of the error.
    if (failed) break;
    entries.push_back(std::move(out));
  }
  ::closedir(dir);
  if (failed) return failure;
  return entries;
}

}  // namespace velmora::core
