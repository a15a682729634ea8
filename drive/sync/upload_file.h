// An upload's local file, opened once from the open drive root through its folders and never through
// a link. Its size and SHA-256 are read from that descriptor and the upload body is read from it again,
// so the bytes sent are the bytes that were digested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/http_client.h"
#include "base/result.h"
#include "drive/sync/drive_folder.h"

namespace velmora::core {

// Where an upload's file lies: its folder, opened from the root one level at a time, and its name.
using UploadPlace = LocalItemPlace;

// Opens the folders of the absolute `path` below `root`. A path that is not below the root, names the
// root itself, holds an empty, "." or ".." component, or passes a link where a folder must be is
// logged and answered with none; other failures (a missing folder) are the system's text.
Result<std::optional<UploadPlace>> open_upload_place(const FolderHandle& root, const std::filesystem::path& path);
// The same for a path named below `drive_root` (the drive folder as jobs name it) while `root` is the
// folder that holds its entries (a mount's content folder).
Result<std::optional<UploadPlace>> open_upload_place(const FolderHandle& root, const std::filesystem::path& drive_root,
                                                     const std::filesystem::path& path);

class UploadFile {
 public:
  UploadFile() = default;
  ~UploadFile();
  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Opens `name` in the folder (a link in its place is refused by the system) and reads it whole
  // once for its size and digest. Errors are the system's text.
  static Result<UploadFile> open(const UploadPlace& place);
  static Result<UploadFile> open(const FolderHandle& folder, std::string_view name);
  // Opened only: its bytes are read by read_whole(), so the caller may first look at the descriptor.
  static Result<UploadFile> open_unread(const FolderHandle& folder, std::string_view name);
  Status read_whole();
  int fd() const { return fd_; }

  uint64_t size() const { return size_; }
  const std::string& sha256_hex() const { return sha256_hex_; }

  // The body of one PUT: exactly size() bytes read from offset 0 of the same descriptor and hashed
  // again as they go. A file that became shorter, or whose bytes differ from the digest, stops the
  // body before its last piece, so storage never receives a whole body other than the digested one.
  // The source reads this object's descriptor: it must not outlive it.
  std::shared_ptr<HttpBodySource> body_source() const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string sha256_hex_;
};

}  // namespace velmora::core
