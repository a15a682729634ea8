// Whole-file reads, folder creation, atomic replacement (temporary file, fsync, rename), the
// removal of temporary files that a killed writer left, and descriptor-relative folder walks.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "base/os_error.h"
#include "base/utf8.h"

namespace velmora {

// Loops because write may take fewer bytes than it was given; each round drops what was taken. On
// failure, part of the bytes may already be written.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // No progress and no error would otherwise repeat forever, so it is reported as an I/O error.
    if (written == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempRandomLength = 6;  // as the XXXXXX of mkostemp

// ".<file name>.tmp-" followed by six random letters or digits.
std::string temp_name(std::string_view file_name) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so no lock is needed. The names need not be unique:
  // write_file_atomic creates with O_EXCL and tries another name on a clash.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = "." + std::string(file_name) + std::string(kTempMarker);
  // The array's size counts its closing NUL, so one less leaves the 62 letters and digits.
  for (size_t i = 0; i < kTempRandomLength; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// ".<target>.tmp-XXXXXX" for some target name; for `target` given, only that one.
bool is_temp_name(std::string_view name, std::optional<std::string_view> target) {
  // The shortest match has a dot, one character of file name, the five-character marker and six
  // random ones, 13 in all, as in ".a.tmp-Ab12Cd". Checking this first keeps the lengths below
  // from wrapping under zero.
  if (name.size() < 2 + kTempMarker.size() + kTempRandomLength || name.front() != '.') return false;
  std::string_view random = name.substr(name.size() - kTempRandomLength);
  for (char c : random)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  // Drops the leading dot and the random part: ".a.tmp-Ab12Cd" leaves "a.tmp-", and without the
  // marker "a", the target's name.
  std::string_view rest = name.substr(1, name.size() - 1 - kTempRandomLength);
  if (!rest.ends_with(kTempMarker)) return false;
  std::string_view file_name = rest.substr(0, rest.size() - kTempMarker.size());
  if (file_name.empty()) return false;
  return !target || file_name == *target;
}

Status remove_temp_files(const FolderHandle& folder, std::optional<std::string_view> target) {
  auto entries = folder.list();
  if (!entries.ok()) return std::move(entries).error();
  Status result;
  for (const FolderEntry& entry : *entries) {
    if (!is_temp_name(entry.name, target) || entry.kind == FolderEntryKind::Directory) continue;
    struct stat info {};
    // Looks again just before removal, because the listing may be out of date; an entry that is
    // gone or is now a folder is skipped.
    if (!folder.stat_entry(entry.name, info) || S_ISDIR(info.st_mode)) continue;
    // An entry that someone else removed first counts as done. The first other failure is kept for
    // the caller while the remaining entries are still tried.
    if (::unlinkat(folder.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT && result.ok()) result = os_error(errno);
  }
  return result;
}

Status remove_temp_files(const std::filesystem::path& folder, std::optional<std::string_view> target) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return {};  // nothing was ever written there
  auto opened = FolderHandle::open(folder);
  if (!opened.ok()) return std::move(opened).error();
  return remove_temp_files(*opened, target);
}

// The descriptor's remaining bytes; the descriptor is closed.
Result<std::string> read_and_close(int fd) {
  std::string bytes;
  struct stat info {};
  // The size only saves reallocations. Files under /proc, for one, report zero yet have content,
  // so the loop reads until end of file whatever the size says.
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
    // Saved first because close may overwrite errno.
    int error_number = errno;
    ::close(fd);
    return os_error(error_number);
  }
  ::close(fd);
  return bytes;
}

std::filesystem::path parent_or_here(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name such as "a.txt" has an empty parent, which cannot be opened as a folder; "."
  // stands for the current one.
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Status remove_atomic_write_leftovers(const std::filesystem::path& path) {
  return remove_temp_files(parent_or_here(path), path.filename().native());
}

Status remove_atomic_write_leftovers_in(const std::filesystem::path& folder) {
  return remove_temp_files(folder, std::nullopt);
}

Status remove_atomic_write_leftovers_in(const FolderHandle& folder) { return remove_temp_files(folder, std::nullopt); }

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Flush flush) {
  // The folder is the caller's own and may be reached through a link.
  auto folder = FolderHandle::open(parent_or_here(path), true);
  if (!folder.ok()) return std::move(folder).error();
  return folder->write_file_atomic(path.filename().native(), bytes, mode, flush);
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Follows links and sets no size limit, unlike read_small_file_no_follow.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return read_and_close(fd);
}

Result<std::string> read_small_file_no_follow(const std::filesystem::path& path, size_t max_bytes) {
  const std::string name = path.filename().string();
  // Non-blocking so a FIFO in its place never holds the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW applies to the last part of the path; links in the folders before it are still
    // followed.
    if (errno == ELOOP) return Error(name + " is a symbolic link");
    return os_error(errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error_number = errno;
    ::close(fd);
    return os_error(error_number);
  }
  // Checked on the open descriptor rather than the path, so the file examined is the very one that
  // is read.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error(name + " is not a regular file");
  }
  if (static_cast<uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return Error(name + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string bytes = VEL_TRY(read_and_close(fd));
  // Checked a second time because the file may have grown after fstat, and the read goes on to the
  // end of the file.
  if (bytes.size() > max_bytes) return Error(name + " is larger than " + std::to_string(max_bytes) + " bytes");
  return bytes;
}

Status create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  return {};
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source, so its destructor does not close a descriptor that now belongs to this
// object.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    // Closes the folder held so far before taking the other's descriptor; the self-assignment test
    // above keeps that from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<FolderHandle> FolderHandle::open(const std::filesystem::path& path, bool follow_link) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return os_error(errno);
  return FolderHandle(fd, path);
}

Result<FolderHandle> FolderHandle::open_folder(std::string_view name, std::optional<mode_t> create_mode) const {
  const std::string child(name);
  const std::filesystem::path child_path = path_ / child;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(fd_, child.c_str(), kFlags);
  // Creates the folder only when it is missing and a mode was given. EEXIST means that another
  // process made the entry in the meantime; the second open, with the same flags, decides whether
  // it is a folder.
  if (fd < 0 && errno == ENOENT && create_mode) {
    if (::mkdirat(fd_, child.c_str(), *create_mode) != 0 && errno != EEXIST) return os_error(errno);
    fd = ::openat(fd_, child.c_str(), kFlags);
  }
  if (fd >= 0) return FolderHandle(fd, child_path);
  // Kept because stat_entry below may change errno, and this error is still the answer when the
  // look explains nothing.
  int error_number = errno;
  if (error_number == ELOOP || error_number == ENOTDIR) {
    // Only the text depends on this look; what was opened is decided above.
    struct stat st {};
    if (stat_entry(child, st)) {
      if (S_ISLNK(st.st_mode)) return Error("refusing a symbolic link in place of the folder " + to_lossy_utf8(child_path.native()));
      if (!S_ISDIR(st.st_mode)) return Error("not a folder: " + to_lossy_utf8(child_path.native()));
    }
  }
  return os_error(error_number);
}

Result<std::vector<FolderEntry>> FolderHandle::list() const {
  // A description of its own, so the listing's position is never shared with another.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int error_number = errno;
    ::close(fd);
    return os_error(error_number);
  }
  std::vector<FolderEntry> entries;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      failure = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    FolderEntry out{entry->d_name, FolderEntryKind::Other};
    switch (entry->d_type) {
      case DT_DIR: out.kind = FolderEntryKind::Directory; break;
      case DT_REG: out.kind = FolderEntryKind::File; break;
      case DT_LNK: out.kind = FolderEntryKind::Link; break;
      // Some file systems do not fill in the type, so the entry itself is asked, without following
      // a link.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since the folder was read
          failure = errno;
          // Leaves the switch only; the test of failure after it ends the loop.
          break;
        }
        if (S_ISDIR(st.st_mode)) out.kind = FolderEntryKind::Directory;
        else if (S_ISREG(st.st_mode)) out.kind = FolderEntryKind::File;
        else if (S_ISLNK(st.st_mode)) out.kind = FolderEntryKind::Link;
        break;
      }
      default: break;
    }
    if (failure != 0) break;
    entries.push_back(std::move(out));
  }
  ::closedir(dir);
  // An error discards the entries gathered so far, so a caller never takes a partial listing for a
  // whole one.
  if (failure != 0) return os_error(failure);
  return entries;
}

bool FolderHandle::stat_entry(std::string_view name, struct stat& out) const {
  return ::fstatat(fd_, std::string(name).c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderHandle::entry_gone(std::string_view name, FolderEntryKind kind) const {
  struct stat st {};
  // A missing name is gone. Any other error leaves the question open and answers false.
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  switch (kind) {
    case FolderEntryKind::Directory: return !S_ISDIR(st.st_mode);
    case FolderEntryKind::File: return !S_ISREG(st.st_mode);
    case FolderEntryKind::Link: return !S_ISLNK(st.st_mode);
    case FolderEntryKind::Other: break;
  }
  // For Other, the entry is gone once the name holds a folder, regular file or link; a FIFO
  // replaced by a socket still counts as present.
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool FolderHandle::removed() const {
  struct stat st {};
  // Asks the open descriptor, which stays usable after the folder is deleted and then reports no
  // links. A failed fstat answers false.
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

bool FolderHandle::exists(std::string_view name) const {
  struct stat st {};
  // Follows links, so a link whose target is missing does not exist here, though stat_entry would
  // find it. Any other failure also gives false.
  return ::fstatat(fd_, std::string(name).c_str(), &st, 0) == 0;
}

Result<std::string> FolderHandle::read_file(std::string_view name, bool follow_link) const {
  int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return os_error(errno);
  return read_and_close(fd);
}

Result<int> FolderHandle::create_file(std::string_view name, mode_t mode) const {
  // O_EXCL makes a name already taken fail with EEXIST, even if a dangling link holds it. The
  // caller receives the descriptor and must close it.
  int fd = ::openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  return fd;
}

Status FolderHandle::write_file_atomic(std::string_view name, std::string_view bytes, mode_t mode, Flush flush) const {
  std::string temp;
  int fd = -1;
  // Only a clash of names leads to another attempt; after 100 of them the call gives up with
  // EEXIST.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = temp_name(name);
    // Readable by the owner alone while being filled; the requested mode is set once the content
    // is complete.
    fd = ::openat(fd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);

  // Until the rename, the target is untouched; any failure only removes the temporary file.
  Status written = write_all(fd, bytes);
  // Unlike a mode passed to openat, this one is not reduced by the umask, so the file gets exactly
  // the mode asked for.
  if (written.ok() && ::fchmod(fd, mode) != 0) written = os_error(errno);
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (written.ok() && flush == Flush::ToDisk && ::fsync(fd) != 0) written = os_error(errno);
  // Runs after a failure too, so the descriptor does not leak; its own error is recorded only if
  // nothing failed earlier.
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  // Both names are in the same folder, so the rename replaces the target in one step and readers
  // see either the old file or the new one.
  if (written.ok() && ::renameat(fd_, temp.c_str(), fd_, std::string(name).c_str()) != 0) written = os_error(errno);
  if (!written.ok()) {
    ::unlinkat(fd_, temp.c_str(), 0);
    return written;
  }
  // Makes the rename itself durable; a folder that cannot be synced changes nothing.
  if (flush == Flush::ToDisk) ::fsync(fd_);
  return {};
}

Status FolderHandle::remove_file(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return os_error(errno);
  return {};
}

void FolderHandle::remove_file_quietly(std::string_view name) const { (void)remove_file(name); }

Status FolderHandle::remove_folder(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

std::filesystem::path FolderHandle::entry_path(std::string_view name) const {
  // With descriptor 7 and name "a" this gives /proc/self/fd/7/a, which still leads to the open
  // folder after it is renamed. It holds only in this process and while this handle stays open.
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd_) / std::string(name);
}

Status FolderHandle::rename_to(std::string_view name, const FolderHandle& to, std::string_view to_name) const {
  // Replaces an existing file at the new name. Folders on different file systems fail with EXDEV,
  // as nothing is copied.
  if (::renameat(fd_, std::string(name).c_str(), to.fd_, std::string(to_name).c_str()) != 0) return os_error(errno);
  return {};
}

Status FolderHandle::rename_to_free_name(std::string_view name, const FolderHandle& to, std::string_view to_name) const {
  // The flag makes the check for a free name and the rename one step, so a file created in between
  // is not overwritten; a taken name fails with EEXIST.
  if (::renameat2(fd_, std::string(name).c_str(), to.fd_, std::string(to_name).c_str(), RENAME_NOREPLACE) != 0)
    return os_error(errno);
  return {};
}

}  // namespace velmora
