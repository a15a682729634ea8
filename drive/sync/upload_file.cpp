// An upload's file reached through open folders, digested and streamed from one descriptor.
#include "drive/sync/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "core/src/digest/sha256.h"
#include "drive/sync/drive_folder.h"

namespace velmora::core {

namespace {

// Turns a local path into an opened folder and name, then measures and streams that file from a
// single descriptor. The path is first cut into components below the root, which
// `open_place_below` then opens. `read_whole` sets the size and digest that `body_source` later
// captures, so it must succeed before a body is made. All reads name their offset, leaving the
// descriptor's own position alone, so several bodies can read it independently. An interrupted
// read is repeated here and a result of 0 means end of file.
Result<size_t> pread_some(int fd, char* buffer, size_t want, uint64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buffer, want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return os_error(errno);
  return static_cast<size_t>(got);
}

// The path's components below the root, split on "/" alone (a local name may hold "\").
std::optional<std::vector<std::string>> native_components_below(const std::filesystem::path& path,
                                                                const std::filesystem::path& root) {
  // Runs of slashes collapse and a trailing one adds nothing: "/a//b/" gives "a" and "b".
  auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == '/') ++i;
      size_t start = i;
      while (i < text.size() && text[i] != '/') ++i;
      if (i > start) parts.emplace_back(text.substr(start, i - start));
    }
    return parts;
  };
  const std::string path_text = path.string(), root_text = root.string();
  if (path_text.empty() || root_text.empty() || path_text.front() != '/' || root_text.front() != '/') return std::nullopt;
  auto parts = split(path_text);
  const auto root_parts = split(root_text);
  // Whole components are compared, so with root "/d/k" the path "/d/k2/x" fails at "k2" against
  // "k", where a plain text prefix would match. Equal counts mean the path is the root itself,
  // which names no file.
  if (parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  // The names are opened step by step later, so a ".." would climb out of the root, and an
  // embedded NUL would cut the name short in a system call.
  for (const auto& part : parts)
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
  return parts;
}

}  // namespace

Result<std::optional<UploadPlace>> open_upload_place(const FolderHandle& root, const std::filesystem::path& path) {
  return open_upload_place(root, root.path(), path);
}

Result<std::optional<UploadPlace>> open_upload_place(const FolderHandle& root, const std::filesystem::path& drive_root,
                                                     const std::filesystem::path& path) {
  // A refusal is a successful result holding no place, so callers must test the optional as well
  // as the error.
  auto refused = [&] {
    log_refused_drive_path("upload path", path.string());
    return std::optional<UploadPlace>();
  };
  auto names = native_components_below(path, drive_root);
  if (!names) return refused();
  return open_place_below(root, std::move(*names), path.string());
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing. A body made before the move still
// works, as the descriptor number stays open under the new owner.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), sha256_hex_(std::move(other.sha256_hex_)) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far has no other owner and would leak if merely overwritten; the
    // self-move test above keeps this from closing the one being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    sha256_hex_ = std::move(other.sha256_hex_);
  }
  return *this;
}

Result<UploadFile> UploadFile::open(const UploadPlace& place) { return open(place.parent, place.name); }

Result<UploadFile> UploadFile::open(const FolderHandle& folder, std::string_view name) {
  auto file = VEL_TRY(open_unread(folder, name));
  VEL_CHECK(file.read_whole());
  return file;
}

Result<UploadFile> UploadFile::open_unread(const FolderHandle& folder, std::string_view name) {
  UploadFile file;
  // O_NOFOLLOW covers only the last component; the folders before it are covered by the already
  // open handle.
  file.fd_ = ::openat(folder.fd(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd_ < 0) return os_error(errno);
  return file;
}

Status UploadFile::read_whole() {
  Sha256Stream hash;
  std::array<char, 64 * 1024> buffer;
  // `size_` doubles as the read offset, so resetting it makes a second call measure from the
  // start. After a failed read it holds only the bytes read so far and the digest is not updated.
  size_ = 0;
  for (;;) {
    auto got = VEL_TRY(pread_some(fd_, buffer.data(), buffer.size(), size_));
    if (got == 0) break;
    hash.update(buffer.data(), got);
    size_ += got;
  }
  sha256_hex_ = hash.finish();
  return {};
}

std::shared_ptr<HttpBodySource> UploadFile::body_source() const {
  struct State {
    uint64_t offset = 0;
    Sha256Stream hash;
  };
  auto source = std::make_shared<HttpBodySource>();
  source->size = size_;
  // Copies of this callable share one `State`, so a body can be read through once; sending again
  // needs a new `body_source()` call, which starts at offset 0 with a fresh hash.
  source->read = [fd = fd_, size = size_, expected = sha256_hex_, state = std::make_shared<State>()](
                     char* buffer, size_t capacity) -> Result<size_t> {
    // Bytes appended after measuring are never read: with size 100, offset 96 and capacity 64,
    // `want` is 4. An empty file ends here at once, before any hash comparison.
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, size - state->offset));
    if (want == 0) return size_t{0};
    auto got = pread_some(fd, buffer, want, state->offset);
    if (!got) return std::move(got).error().context("read local Kossam upload file");
    if (*got == 0) return Error("the file became shorter while it was uploaded");
    state->hash.update(buffer, *got);
    state->offset += *got;
    // The last piece is held back when the bytes differ from the digest, so no whole body is a mix.
    if (state->offset == size && state->hash.finish() != expected)
      return Error("the file changed after it was measured for upload");
    return *got;
  };
  return source;
}

}  // namespace velmora::core
