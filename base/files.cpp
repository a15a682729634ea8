// Whole-file reads, folder creation and atomic replacement (temporary file, fsync, rename).
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.h"

namespace velmora {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (written == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

namespace {

// Makes the rename itself durable; a folder that cannot be synced changes nothing for the caller.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);

  // Until the rename, the target is untouched; any failure only removes the temporary file.
  Status written = write_all(fd, bytes);
  if (written.ok() && ::fchmod(fd, mode) != 0) written = os_error(errno);
  if (written.ok() && ::fsync(fd) != 0) written = os_error(errno);
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error(errno);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(folder);
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    int error_number = errno;
    ::close(fd);
    return os_error(error_number);
  }
  ::close(fd);
  return bytes;
}

Status create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace velmora
