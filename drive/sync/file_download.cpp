// A file's bytes from the signed URL or the fallback stream, written as they arrive and judged whole.
#include "drive/sync/file_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/backend/sync_time_limits.h"
#include "base/os_error.h"
#include "core/src/digest/sha256.h"
#include "drive/sync/drive_folder.h"

namespace velmora::core {

namespace {

DownloadFileOperations default_operations;
std::atomic<DownloadFileOperations*> current_operations{&default_operations};

bool is_cancelled(const DownloadOptions& options) { return options.cancelled && options.cancelled->load(); }

Error cancelled_error() { return Error("download cancelled").context("read Kossam file bytes"); }

Status only_success(uint16_t status, const std::string& url) {
  if (status >= 200 && status <= 299) return ok_status();
  VEL_CHECK(error_for_status(status, url));
  return Error("HTTP status " + std::to_string(status) + " is not a success for url (" + url_for_display(url) + ")");
}

// The digest of what a source wrote. Where the file can be read back, a thread of its own hashes the
// bytes behind the writer from the file's pages, so the network is never kept waiting for it; else
// the bytes are hashed as they pass. Nothing is hashed when no digest is listed.
class SourceDigest {
 public:
  SourceDigest(int fd, bool wanted) : fd_(fd) {
    if (!wanted) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
      inline_.emplace();
      return;
    }
    worker_ = std::thread([this] { hash_behind(); });
  }
  ~SourceDigest() { (void)finish(); }

  void wrote(std::string_view data, uint64_t written) {
    if (inline_) {
      inline_->update(data.data(), data.size());
    } else if (worker_.joinable()) {
      std::lock_guard lock(mutex_);
      written_ = written;
      changed_.notify_one();
    }
  }

  // The digest; empty when none was wanted or the bytes could not be read back.
  std::string finish() {
    if (inline_) {
      result_ = inline_->finish();
      inline_.reset();
    } else if (worker_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_one();
      worker_.join();
    }
    return result_;
  }

 private:
  void hash_behind() {
    Sha256Stream digest;
    std::vector<char> buffer(1 << 20);
    uint64_t hashed = 0;
    while (true) {
      uint64_t target = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return written_ > hashed || done_; });
        target = written_;
        if (target <= hashed) break;  // done and caught up
      }
      while (hashed < target) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), target - hashed));
        const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // unreadable: no digest, which fails the check
        digest.update(buffer.data(), static_cast<size_t>(got));
        hashed += static_cast<uint64_t>(got);
      }
    }
    result_ = digest.finish();
  }

  const int fd_;
  std::optional<Sha256Stream> inline_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  bool done_ = false;
  std::string result_;
};

// What one source delivered. `stopped` is the download's own reason to end the exchange (cancelled,
// too long, a failed write); `refused` the status that was not a success.
struct Received {
  uint64_t bytes = 0;
  std::string sha256;
  bool too_long = false;
  std::optional<Error> stopped;
  std::optional<Error> refused;
  std::optional<Error> transport;
};

constexpr size_t kWritePiece = 256 * 1024;

Received fetch_into(const HttpClient& http, const HttpRequest& request, const ExpectedContent& expected, int fd,
                    const DownloadOptions& options) {
  Received out;
  SourceDigest digest(fd, !expected.sha256.empty());
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(expected.size, 0));
  auto& operations = download_file_operations();
  auto stop_cancelled = [&]() -> Status {
    out.stopped = cancelled_error();
    return *out.stopped;
  };
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponseHead& head) -> Status {
    if (is_cancelled(options)) return stop_cancelled();
    auto judged = only_success(head.status, head.url);
    if (!judged.ok()) out.refused = judged.error();
    return judged;
  };
  // Receives come in small pieces, and the file system does much less work per byte for larger
  // writes, so they are gathered first. Readers and the digest hear of each write.
  std::string piece;
  piece.reserve(kWritePiece);
  auto write_out = [&](std::string_view data) -> Status {
    auto written = operations.write_at(fd, data, out.bytes);
    if (!written.ok()) {
      out.stopped = std::move(written).error().context("write Kossam file bytes");
      return *out.stopped;
    }
    out.bytes += data.size();
    digest.wrote(data, out.bytes);
    if (options.on_progress) options.on_progress(out.bytes);
    return ok_status();
  };
  // Readers wait for what is kept back, so it goes out whenever the source pauses.
  auto write_kept = [&]() -> Status {
    if (piece.empty()) return ok_status();
    VEL_CHECK(write_out(piece));
    piece.clear();
    return ok_status();
  };
  sink.on_quiet = [&]() -> Status {
    if (is_cancelled(options)) return stop_cancelled();
    return write_kept();
  };
  uint64_t received = 0;
  sink.on_data = [&](std::string_view data) -> Status {
    if (is_cancelled(options)) return stop_cancelled();
    if (data.size() > limit - received) {
      out.too_long = true;
      return Error("longer than expected");
    }
    received += data.size();
    if (piece.empty() && data.size() >= kWritePiece) return write_out(data);
    while (!data.empty()) {
      const size_t take = std::min(data.size(), kWritePiece - piece.size());
      piece.append(data.data(), take);
      data.remove_prefix(take);
      if (piece.size() == kWritePiece) VEL_CHECK(write_kept());
    }
    return ok_status();
  };
  HttpStreamLimits limits;
  limits.idle_timeout = options.idle_timeout;
  limits.receive_buffer_bytes = 512 * 1024;
  limits.cancelled = options.cancelled;
  auto streamed = http.stream(request, sink, limits);
  // What a refused or failed exchange delivered still goes in place: the caller judges it.
  if (!out.stopped) (void)write_kept();
  if (!streamed.ok() && !out.stopped && is_cancelled(options)) (void)stop_cancelled();
  if (!streamed.ok() && !out.stopped && !out.refused && !out.too_long) out.transport = streamed.error();
  out.sha256 = digest.finish();
  return out;
}

// Length and digest against what the service listed.
Status check_content(const Received& received, const ExpectedContent& expected) {
  if (received.too_long) {
    return Error("received more than " + std::to_string(expected.size) + " bytes, expected " +
                 std::to_string(expected.size))
        .context("Kossam file download has the wrong length");
  }
  if (static_cast<int64_t>(received.bytes) != expected.size) {
    return Error("received " + std::to_string(received.bytes) + " bytes, expected " + std::to_string(expected.size))
        .context("Kossam file download has the wrong length");
  }
  if (!expected.sha256.empty() && !equals_ascii_folded(received.sha256, expected.sha256)) {
    return Error("received SHA-256 " + received.sha256 + ", expected " + expected.sha256)
        .context("Kossam file download has the wrong digest");
  }
  return {};
}

}  // namespace

Status DownloadFileOperations::write_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return {};
}

Status DownloadFileOperations::sync(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

Status DownloadFileOperations::rename(const FolderHandle& folder, std::string_view from, std::string_view to) {
  return folder.rename_to(from, folder, to);
}

DownloadFileOperations& download_file_operations() { return *current_operations.load(); }

ScopedDownloadFileOperations::ScopedDownloadFileOperations(DownloadFileOperations* operations)
    : previous_(current_operations.exchange(operations ? operations : &default_operations)) {}

ScopedDownloadFileOperations::~ScopedDownloadFileOperations() { current_operations.store(previous_); }

Status download_drive_file(const DesktopCore& core, const HttpClient& http, const DriveSession& session,
                           std::string_view file_id, const ExpectedContent& expected, int fd,
                           const DownloadOptions& given) {
  // A pull's download stops with the sync under way on this thread.
  DownloadOptions options = given;
  if (!options.cancelled) options.cancelled = sync_stop();
  auto reply = VEL_TRY(request_drive_download(core, session, file_id));
  auto finish = [&]() -> Status { return download_file_operations().sync(fd).context("write Kossam file bytes"); };

  // A refused or failed signed URL is dropped without a trace: its text would carry the signature.
  // Bytes that fail the checks count as refused too; their reason stands when no fallback follows.
  std::optional<Error> signed_problem;
  if (reply.download) {
    auto got = fetch_into(http, drive_request("GET", reply.download->url), expected, fd, options);
    if (got.stopped) return std::move(*got.stopped);
    if (!got.refused && !got.transport) {
      auto checked = check_content(got, expected);
      if (checked.ok()) return finish();
      signed_problem = checked.error();
    }
    if (got.bytes > 0 && options.on_progress) options.on_progress(0);
  }
  if (is_cancelled(options)) return cancelled_error();

  const auto address = fallback_stream_address(reply.fallback_backend_stream, session.kossam_base_url);
  if (!address) {
    if (signed_problem) return std::move(*signed_problem);
    return Error("Kossam backend fallback stream is unavailable").context("download Kossam file through backend fallback");
  }
  HttpRequest request = drive_request("GET", *address);
  request.headers.add("Authorization", "Bearer " + session.token);
  request.headers.add("X-App-Device-Id", session.device_id);
  auto got = fetch_into(http, request, expected, fd, options);
  if (got.stopped) return std::move(*got.stopped);
  if (got.refused) {
    return std::move(*got.refused)
        .context("Kossam backend fallback stream returned an error")
        .context("download Kossam file through backend fallback");
  }
  if (got.transport) {
    return std::move(*got.transport)
        .context("request Kossam backend fallback stream")
        .context("download Kossam file through backend fallback");
  }
  VEL_CHECK(check_content(got, expected));
  return finish();
}

}  // namespace velmora::core
