// Whole-file reads, folder creation, atomic replacement (temporary file, fsync, rename) and the
// removal of temporary files that a killed writer left.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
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

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempRandomLength = 6;  // the XXXXXX of mkostemp

std::string temp_name_template(const std::string& file_name) {
  return "." + file_name + std::string(kTempMarker) + std::string(kTempRandomLength, 'X');
}

// ".<target>.tmp-XXXXXX" for some target name; for `target` given, only that one.
bool is_temp_name(std::string_view name, std::optional<std::string_view> target) {
  if (name.size() < 2 + kTempMarker.size() + kTempRandomLength || name.front() != '.') return false;
  std::string_view random = name.substr(name.size() - kTempRandomLength);
  for (char c : random)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kTempRandomLength);
  if (!rest.ends_with(kTempMarker)) return false;
  std::string_view file_name = rest.substr(0, rest.size() - kTempMarker.size());
  if (file_name.empty()) return false;
  return !target || file_name == *target;
}

Status remove_temp_files(const std::filesystem::path& folder, std::optional<std::string_view> target) {
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOENT ? Status() : Status(os_error(errno));
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    int error_number = errno;
    ::close(dir_fd);
    return os_error(error_number);
  }
  Status result;
  while (dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name, target)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT && result.ok()) result = os_error(errno);
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Status remove_atomic_write_leftovers(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return remove_temp_files(folder, path.filename().native());
}

Status remove_atomic_write_leftovers_in(const std::filesystem::path& folder) {
  return remove_temp_files(folder, std::nullopt);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / temp_name_template(path.filename().string())).string();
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
