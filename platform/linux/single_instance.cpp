// The single-instance guard on Linux: flock on a per-user lock file. The kernel drops the lock when
// the holder's last descriptor closes, so a crashed instance never blocks the next start.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora::platform {

std::filesystem::path single_instance_lock_file(std::string_view name, const std::filesystem::path& private_dir,
                                                const EnvLookup& env) {
  std::filesystem::path dir = private_dir;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') dir = *runtime;
  // Names such as "Local\App" must not reach into other folders.
  std::string safe;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.';
    safe += keep ? c : '_';
  }
  return dir / ("velmora-" + safe + "-" + std::to_string(::getuid()) + ".lock");
}

std::optional<SingleInstance> acquire_single_instance(std::string_view name, const std::filesystem::path& private_dir,
                                                      const EnvLookup& env) {
  std::filesystem::path path = single_instance_lock_file(name, private_dir, env);
  // No O_TRUNC and no following of links: a planted name must not redirect the open.
  // Close-on-exec keeps child processes from holding the lock after we exit.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return std::nullopt;
  }
  return SingleInstance(fd, std::move(path));
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// The file stays: removing it could let a second starter lock a new file while a third still
// waits on the old one.
SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora::platform
