// Shared data folder of the services, created 0750 for root and the group "velmora", and trusted
// only while no other user can change it or the folders above it.
#include "service_common/src/shared_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "base/os_error.h"
#include "service_common/contracts/shared_data_folder.h"

namespace velmora::service {
namespace {

// As the kernel's own limit on links met in one path.
constexpr int kMaxLinks = 40;

// getgrnam_r returns 0 with a null `found` when no such group exists, so both are tested. The id
// is copied out while the buffer behind the entry is still alive.
std::optional<gid_t> shared_group_id() {
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(kSharedGroup, &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

// Group ownership only matters when the mode lets the group in. Failing to set it never opens the
// file to others, but shuts out the group's readers, so it is an error rather than a silent gap.
Status give_to_shared_group(int fd, mode_t mode) {
  // A mode without group bits, such as 0600, ends here; 0640 or 0750 goes on. A machine without
  // the group also counts as success, and the file or folder keeps the group it has.
  if (!(mode & S_IRWXG)) return {};
  auto gid = shared_group_id();
  if (!gid) return {};
  // A uid of -1 leaves the owner as it is, so only the group changes.
  if (::fchown(fd, static_cast<uid_t>(-1), *gid) != 0)
    return os_error(errno).context(std::string("give to group ") + kSharedGroup);
  return {};
}

std::string shown(const std::filesystem::path& path) { return path.string(); }

// `last`: the folder itself, which no one else may write even with the sticky bit.
Status check_folder(const std::filesystem::path& path, const struct stat& info, bool last) {
  // The owner is tested before the mode bits, because an owner can change those bits at will.
  if (!is_trusted_owner(info.st_uid))
    return Error(shown(path) + " is owned by uid " + std::to_string(info.st_uid));
  const bool others_write = (info.st_mode & S_IWOTH) != 0;
  const bool group_writes = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0;
  if (!others_write && !group_writes) return {};
  // A root-owned folder of mode 1777 passes here while it is on the way, but is refused as the
  // folder itself. Mode 0775 with group 0 has already passed above, since writing by root's group
  // is not counted.
  if (!last && (info.st_mode & S_ISVTX)) return {};
  if (others_write) return Error(shown(path) + " can be written by every user");
  return Error(shown(path) + " can be written by group " + std::to_string(info.st_gid));
}

Status check_opened(const FolderHandle& folder, bool last) {
  struct stat info {};
  // The look goes through the open descriptor, not the path, so the folder checked is the one
  // later steps work in even if its name is moved meanwhile.
  if (::fstat(folder.fd(), &info) != 0) return os_error(errno).context(shown(folder.path()));
  return check_folder(folder.path(), info, last);
}

// Leaves out the root, "." and the empty part that a trailing slash gives: "/var/lib/VelmoraAI/"
// becomes var, lib, VelmoraAI. An empty part at the end would otherwise take the real folder's
// place as the last one, which has the stricter rules.
std::deque<std::string> components(const std::filesystem::path& path) {
  std::deque<std::string> out;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") out.push_back(part.string());
  return out;
}

}  // namespace

std::filesystem::path service_data_dir(const platform::EnvLookup& env) {
  return platform::program_data_dir(env) / shared_data_contract::kFolderName;
}

bool is_trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Result<FolderHandle> open_trusted_folder(const std::filesystem::path& folder, bool create) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return Error(os_error_text(ec.value())).context(shown(folder));
  std::deque<std::string> pending = components(absolute);
  FolderHandle current = VEL_TRY(FolderHandle::open("/").context("/"));
  VEL_CHECK(check_opened(current, pending.empty()));
  int links = 0;
  // On each turn `current` is an open folder that has passed its check, and `pending` holds the
  // names still to be walked from it. A followed link only rewrites these two, so the names it
  // brings in go through the same checks as the rest.
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    struct stat info {};
    if (current.stat_entry(name, info) && S_ISLNK(info.st_mode)) {
      // A link made by root in a folder only root can change points where root meant it to.
      const std::filesystem::path link = current.path() / name;
      if (last) return Error("refusing a symbolic link in place of the folder " + shown(link));
      if (!is_trusted_owner(info.st_uid))
        return Error(shown(link) + " is a symbolic link owned by uid " + std::to_string(info.st_uid));
      if (++links > kMaxLinks) return os_error(ELOOP).context(shown(link));
      std::string target(static_cast<size_t>(PATH_MAX), '\0');
      ssize_t length = ::readlinkat(current.fd(), name.c_str(), target.data(), target.size());
      if (length < 0) return os_error(errno).context(shown(link));
      // readlinkat adds no terminating null; its return value is the only mark of where the target
      // ends.
      target.resize(static_cast<size_t>(length));
      std::deque<std::string> inner = components(target);
      // The target's names go in front of what is left. If var in /var/lib/VelmoraAI links to
      // /srv/data, `pending` turns from lib, VelmoraAI into srv, data, lib, VelmoraAI and the walk
      // restarts at /. For a relative target `current` stays the folder that holds the link, which
      // is where such a target starts.
      pending.insert(pending.begin(), inner.begin(), inner.end());
      if (std::filesystem::path(target).is_absolute()) {
        current = VEL_TRY(FolderHandle::open("/").context("/"));
        // Not the last folder even when the target is "/" itself: a link in the last place was
        // refused above, so at least one name is still pending.
        VEL_CHECK(check_opened(current, false));
      }
      continue;
    }
    std::optional<mode_t> create_mode;
    if (create) create_mode = last ? 0750 : 0755;
    Result<FolderHandle> next = current.open_folder(name, create_mode);
    if (!next.ok()) {
      // The system's text alone does not say where.
      const auto& chain = next.error().chain();
      bool names_path = !chain.empty() && chain.front().find(shown(current.path() / name)) != std::string::npos;
      if (names_path) return std::move(next).error();
      return std::move(next).error().context(shown(current.path() / name));
    }
    // Folders just created are checked like those found. `current` moves on only afterwards, so no
    // name is looked up in a folder that has not passed.
    VEL_CHECK(check_opened(*next, last));
    current = std::move(next).value();
  }
  return current;
}

Status ensure_shared_folder(const std::filesystem::path& folder) {
  FolderHandle opened = VEL_TRY(open_trusted_folder(folder, true));
  struct stat info {};
  if (::fstat(opened.fd(), &info) != 0) return os_error(errno);
  // The mask takes in the set-id and sticky bits, so 2750 is reset as well as 0755. This narrows a
  // folder that was already accepted; one that an outside group can write was refused by the open
  // above and is not repaired here.
  if ((info.st_mode & 07777) != 0750 && ::fchmod(opened.fd(), 0750) != 0) return os_error(errno);
  return give_to_shared_group(opened.fd(), 0750);
}

Status check_service_data_folder(const std::filesystem::path& folder) {
  return ensure_shared_folder(folder).context("shared data folder " + shown(folder));
}

Result<std::optional<std::string>> read_shared_file_if_present(const std::filesystem::path& path, size_t max_bytes) {
  // Opened without `create`: reading never makes the folder.
  Result<FolderHandle> folder = open_trusted_folder(path.parent_path());
  if (!folder.ok()) {
    struct stat info {};
    // A folder that is not there yet holds nothing; one that is there must pass.
    if (::stat(path.parent_path().c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return std::optional<std::string>();
    return std::move(folder).error();
  }
  const std::string name = path.filename().string();
  int fd = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Error(shown(path) + " is a symbolic link");
    return os_error(errno);
  }
  // Closes the descriptor on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return Error(shown(path) + " is not a regular file");
  if (!is_trusted_owner(info.st_uid)) return Error(shown(path) + " is owned by uid " + std::to_string(info.st_uid));
  const std::string too_large = shown(path) + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uintmax_t>(info.st_size) > max_bytes) return Error(too_large);
  // One byte past the cap tells a file that grew after the look from one that fits.
  std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    // A full buffer means the file grew past the size seen. With a cap of 100 and a size of 10 the
    // buffer starts at 11 and doubles to 22, 44, 88, then stops at 101; filling all 101 proves the
    // file too large. A file that did not grow leaves the spare byte unused and ends at the zero
    // read.
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) return Error(too_large);
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got > 0) {
      filled += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    return os_error(errno);
  }
  if (filled > max_bytes) return Error(too_large);
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_shared_file(const std::filesystem::path& path, size_t max_bytes) {
  std::optional<std::string> bytes = VEL_TRY(read_shared_file_if_present(path, max_bytes));
  // A missing folder ends here too, as the same "no such file" error.
  if (!bytes) return os_error(ENOENT);
  return std::move(*bytes);
}

Status write_shared_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  Status status;
  // open applies its mode only to a file it creates, and less the umask, so the mode is set again
  // here. Mode and group come before the bytes, so the content is never there under the old access
  // rule.
  if (::fchmod(fd, mode) != 0) status = os_error(errno);
  if (status.ok()) status = give_to_shared_group(fd, mode);
  if (status.ok()) status = write_all(fd, bytes);
  // A failed close can be the first news of a lost write, so it counts, but it does not replace an
  // earlier error.
  if (::close(fd) != 0 && status.ok()) status = os_error(errno);
  return status;
}

Status write_shared_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  VEL_CHECK(write_file_atomic(path, bytes, mode));
  // The group is set on the file now at the path, after the new content is in place. An error from
  // this step therefore does not mean that the old content is still there.
  if (mode & S_IRWXG) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status given = give_to_shared_group(fd, mode);
    ::close(fd);
    return given;
  }
  return {};
}

}  // namespace velmora::service
