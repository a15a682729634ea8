// Entry marks as extended attributes: present means set, whatever the value.
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "base/os_error.h"

namespace velmora::platform {

namespace {

// True when the attribute exists; a file system without attributes reads as absent.
Result<bool> has_attribute(const std::filesystem::path& path, const char* name, bool follow_links) {
  ssize_t got = follow_links ? getxattr(path.c_str(), name, nullptr, 0) : lgetxattr(path.c_str(), name, nullptr, 0);
  if (got >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) return false;
  return os_error(errno);
}

}  // namespace

Result<FileAttributes> read_file_attributes(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return os_error(errno);
  FileAttributes out;
  // Symbolic links carry no user attributes on Linux; only the entry itself is asked.
  if (S_ISLNK(st.st_mode)) return out;
  out.placeholder = VEL_TRY(has_attribute(path, kPlaceholderAttribute, follow_links));
  out.system = VEL_TRY(has_attribute(path, kSystemAttribute, follow_links));
  return out;
}

}  // namespace velmora::platform
