// The one way a drive file comes down, for the pull's relay downloads and for on-open hydration alike:
// the signed storage URL first, the drive's fallback stream when that fails, each byte written once
// into a descriptor from offset 0, then checked for length and SHA-256 and synced before it counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/http_client.h"
#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/sync/drive_requests.h"

namespace velmora::core {

// What the service says the file is: its size and, when it lists one, its SHA-256 as hex.
struct ExpectedContent {
  int64_t size = 0;
  std::string sha256;  // empty: none listed, only the length is checked
};

struct DownloadOptions {
  std::chrono::milliseconds idle_timeout = kDriveIdleTimeout;
  // Set when whoever waits for the file gave up; the exchange stops at its next byte.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // Told after each write how many bytes, from offset 0, the current source has put in place, so
  // readers may take them before the verdict; told 0 when a refused source's bytes are rewritten.
  std::function<void(uint64_t)> on_progress;
};

// The file operations of a download and of putting it in place; tests replace them to see their order.
class DownloadFileOperations {
 public:
  virtual ~DownloadFileOperations() = default;
  virtual Status write_at(int fd, std::string_view bytes, uint64_t offset);
  virtual Status sync(int fd);
  virtual Status rename(const FolderHandle& folder, std::string_view from, std::string_view to);
};

DownloadFileOperations& download_file_operations();

// Puts `operations` in place for the life of this value.
class ScopedDownloadFileOperations {
 public:
  explicit ScopedDownloadFileOperations(DownloadFileOperations* operations);
  ~ScopedDownloadFileOperations();
  ScopedDownloadFileOperations(const ScopedDownloadFileOperations&) = delete;
  ScopedDownloadFileOperations& operator=(const ScopedDownloadFileOperations&) = delete;

 private:
  DownloadFileOperations* previous_;
};

// Asks the drive service for the file's download, then writes the file into `fd` from offset 0 and
// syncs it. Nothing past `expected.size` is ever written, so a placeholder keeps its size; whatever a
// refused source wrote is overwritten by the next. The storage and stream requests go through `http`.
// Failures: those of the download request; "download Kossam file through backend fallback" over the
// stream's; "Kossam file download has the wrong length"; "Kossam file download has the wrong
// digest"; "read Kossam file bytes" over "download cancelled"; "write Kossam file bytes".
Status download_drive_file(const DesktopCore& core, const HttpClient& http, const DriveSession& session,
                           std::string_view file_id, const ExpectedContent& expected, int fd,
                           const DownloadOptions& options = {});

}  // namespace velmora::core
