// Shared data folder of the services, created 0750 for root and the group "velmora".
#include "service_common/src/shared_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "service_common/contracts/shared_data_folder.h"

namespace velmora::service {
namespace {

std::optional<gid_t> shared_group_id() {
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(kSharedGroup, &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

// Group ownership only matters when the mode lets the group in; failing to set it keeps the
// file closed to the group, never open to others.
void give_to_shared_group(int fd, mode_t mode) {
  if (!(mode & S_IRWXG)) return;
  if (auto gid = shared_group_id()) (void)::fchown(fd, static_cast<uid_t>(-1), *gid);
}

}  // namespace

std::filesystem::path service_data_dir(const platform::EnvLookup& env) {
  return platform::program_data_dir(env) / shared_data_contract::kFolderName;
}

Status ensure_shared_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return Error(os_error_text(ec.value()));
  }
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return os_error(errno);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat info {};
  Status status;
  if (::fstat(fd, &info) != 0) {
    status = os_error(errno);
  } else if ((info.st_mode & 07777) != 0750) {
    if (::fchmod(fd, 0750) != 0) status = os_error(errno);
  }
  if (status.ok()) give_to_shared_group(fd, 0750);
  ::close(fd);
  return status;
}

Status write_shared_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  Status status;
  if (::fchmod(fd, mode) != 0) status = os_error(errno);
  if (status.ok()) give_to_shared_group(fd, mode);
  if (status.ok()) status = write_all(fd, bytes);
  if (::close(fd) != 0 && status.ok()) status = os_error(errno);
  return status;
}

Status write_shared_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  VEL_CHECK(write_file_atomic(path, bytes, mode));
  if (mode & S_IRWXG) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      give_to_shared_group(fd, mode);
      ::close(fd);
    }
  }
  return {};
}

}  // namespace velmora::service
