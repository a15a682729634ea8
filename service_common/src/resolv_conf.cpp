// The resolver's file replaced and put back, every step through open folder descriptors.
#include "service_common/src/resolv_conf.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.h"

namespace velmora::service {
namespace {

// The kept copy: a first line naming what was there, then its content.
constexpr std::string_view kKeptFile = "file ";  // followed by the octal mode
constexpr std::string_view kKeptLink = "link\n";
constexpr std::string_view kKeptAbsent = "absent\n";

Result<FolderHandle> open_parent(const std::filesystem::path& file) {
  std::filesystem::path parent = file.parent_path();
  // The resolver's folder is the system's own; a link to it (as /etc may be) is followed.
  Result<FolderHandle> folder = FolderHandle::open(parent.empty() ? std::filesystem::path(".") : parent, true);
  if (!folder.ok()) return std::move(folder).error().context("open " + parent.string());
  return folder;
}

Result<std::string> read_capped(int dir_fd, const std::string& name, const std::string& shown) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("read " + shown);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error(shown + " is not a regular file");
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return os_error(error).context("read " + shown);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > kMaxResolvConfBytes) {
      ::close(fd);
      return Error(shown + " is larger than " + std::to_string(kMaxResolvConfBytes) + " bytes");
    }
  }
  ::close(fd);
  return bytes;
}

// What is at the path now, in the kept copy's form.
Result<std::string> describe_current(const FolderHandle& folder, const std::string& name, const std::string& shown) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string(kKeptAbsent);
    return os_error(errno).context("read " + shown);
  }
  if (S_ISLNK(info.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(folder.fd(), name.c_str(), target, sizeof target);
    if (n < 0) return os_error(errno).context("read link " + shown);
    if (static_cast<size_t>(n) >= sizeof target) return Error("link " + shown + " is too long");
    return std::string(kKeptLink) + std::string(target, static_cast<size_t>(n));
  }
  if (!S_ISREG(info.st_mode)) return Error(shown + " is not a regular file");
  std::string bytes = VEL_TRY(read_capped(folder.fd(), name, shown));
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o\n", static_cast<unsigned>(info.st_mode & 07777));
  return std::string(kKeptFile) + mode + bytes;
}

// The file replaced as a whole; where the folder refuses (read-only, a mount on the file), the
// file is written in place, never through a link.
Status put_file(const FolderHandle& folder, const std::string& name, const std::string& bytes, mode_t mode) {
  Status replaced = folder.write_file_atomic(name, bytes, mode);
  if (replaced.ok()) return {};
  int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return replaced;
  struct stat info {};
  Status written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? write_all(fd, bytes) : replaced;
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  return written;
}

// A link in the file's place, made beside it and renamed over it.
Status put_link(const FolderHandle& folder, const std::string& name, const std::string& target) {
  std::string temp = "." + name + ".link-" + std::to_string(::getpid());
  ::unlinkat(folder.fd(), temp.c_str(), 0);
  if (::symlinkat(target.c_str(), folder.fd(), temp.c_str()) != 0) return os_error(errno);
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return os_error(error);
  }
  return {};
}

}  // namespace

std::string resolv_conf_text(const std::vector<std::string>& servers, const std::vector<std::string>& domains) {
  std::string text;
  for (const std::string& server : servers) text += "nameserver " + server + "\n";
  if (!domains.empty()) {
    text += "search";
    for (const std::string& domain : domains) text += " " + domain;
    text += "\n";
  }
  return text;
}

Status apply_resolv_conf(const FolderHandle& state, const std::filesystem::path& file, const std::string& text) {
  const std::string shown = file.string();
  const std::string name = file.filename().string();
  FolderHandle folder = VEL_TRY(open_parent(file));
  struct stat kept {};
  if (!state.stat_entry(kSavedResolvConf, kept)) {
    std::string current = VEL_TRY(describe_current(folder, name, shown));
    VEL_CHECK(
        state.write_file_atomic(kSavedResolvConf, current, 0600).context("keep a copy in " + state.path().string()));
  }
  return put_file(folder, name, text, 0644);
}

Result<bool> restore_resolv_conf(const FolderHandle& state, const std::filesystem::path& file) {
  struct stat info {};
  if (!state.stat_entry(kSavedResolvConf, info)) return false;
  const std::string shown = file.string();
  const std::string name = file.filename().string();
  std::string kept = VEL_TRY(read_capped(state.fd(), kSavedResolvConf, "kept copy of " + shown));
  FolderHandle folder = VEL_TRY(open_parent(file));
  Status put;
  if (kept.starts_with(kKeptLink)) {
    put = put_link(folder, name, kept.substr(kKeptLink.size()));
  } else if (kept == kKeptAbsent) {
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) put = os_error(errno);
  } else if (kept.starts_with(kKeptFile) && kept.size() >= kKeptFile.size() + 5 && kept[kKeptFile.size() + 4] == '\n') {
    std::string_view digits = std::string_view(kept).substr(kKeptFile.size(), 4);
    mode_t mode = 0;
    for (char c : digits) mode = mode * 8 + static_cast<mode_t>(c >= '0' && c <= '7' ? c - '0' : 0);
    put = put_file(folder, name, kept.substr(kKeptFile.size() + 5), mode & 07777);
  } else {
    // A copy that is not ours to read is left for whoever looks; the file stays as it is.
    return Error("kept copy of " + shown + " is not readable");
  }
  if (!put.ok()) return std::move(put).error().context("put back " + shown);
  VEL_CHECK(state.remove_file(kSavedResolvConf).context("remove kept copy of " + shown));
  return true;
}

}  // namespace velmora::service
