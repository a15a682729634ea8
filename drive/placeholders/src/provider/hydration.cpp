// Hydration of one placeholder: item look-up, drive session, then the drive's one download path
// writing the file straight into the entry's content, checked against the item's size first.
#include "drive/placeholders/src/provider/hydration.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "base/os_error.h"
#include "base/utf8.h"
#include "core/src/db/item_store.h"
#include "drive/service_client/drive_records.h"
#include "core/src/backend/login_refresh.h"
#include "drive/service_client/drive_session_registration.h"
#include "drive/sync/sync_cycle.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_requests.h"
#include "drive/sync/file_download.h"
#include "drive/placeholders/src/provider/change_callbacks.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::provider {

namespace {

constexpr const char* kTarget = "cfapi.fetch_data";

// What the file must be. The digest both sides last agreed on counts while the service still lists
// that version (same size, and no other digest listed since); a newer listing's own word wins; with
// no digest known anywhere only the length is checked.
core::ExpectedContent hydration_expectation(const core::LocalItem& item) {
  const bool listing_moved_on = !item.etag.empty() && !core::equals_ascii_folded(item.etag, item.synced_sha256);
  if (!listing_moved_on && !item.synced_sha256.empty() && item.synced_size == item.size)
    return {item.size, item.synced_sha256};
  return {item.size, item.etag};
}

// The item's state, once the write of its state during the download is in.
void write_local_state(const core::DesktopCore& core, std::jthread& syncing, const std::string& item_id,
                       core::LocalState state) {
  if (syncing.joinable()) syncing.join();
  (void)core::update_item_local_state(core.database, item_id, state);
}

// Whole file into `fd` through the drive's one download path. The item's state during the download is
// written on `syncing` beside it; its final state is the caller's to write, after joining it. Returns
// the number of bytes, or nothing for a folder.
Result<std::optional<int64_t>> hydrate_item_into(const ProviderRuntime& runtime, const std::string& item_id, int fd,
                                                 const std::shared_ptr<const std::atomic<bool>>& cancelled,
                                                 std::jthread& syncing,
                                                 std::function<void(uint64_t)> on_progress = {}) {
  const core::DesktopCore& core = *runtime.core;
  auto item = VEL_TRY(core::local_item_path(core, item_id));
  if (!item) return Error("Kossam item is not in local metadata");
  if (item->is_folder) return std::optional<int64_t>();
  auto session = VEL_TRY(core::ensure_drive_session(core));
  // The state's commit waits for the disk, which may still be flushing another file: the download
  // starts meanwhile, and the final state follows it.
  syncing = std::jthread([&core, item_id] {
    (void)core::update_item_local_state(core.database, item_id, core::LocalState::Syncing);
  });
  core::DownloadOptions options;
  options.idle_timeout = runtime.settings.download_stall_timeout;
  options.cancelled = cancelled;
  options.on_progress = std::move(on_progress);
  auto downloaded = core::download_drive_file(core, *runtime.http, session, item_id, hydration_expectation(*item), fd,
                                               options);
  // The drive refused the session (401) and dropped it: once more with a new one, made after the login's
  // refresh; a login the backend refused too ends there, as the user's sign-in.
  if (!downloaded.ok() && core::login_refresh_pending(core)) {
    if (auto renewed = core::ensure_drive_session(core); renewed.ok() && renewed->token != session.token) {
      downloaded = core::download_drive_file(core, *runtime.http, *renewed, item_id, hydration_expectation(*item), fd,
                                             options);
    }
  }
  // A failure's state follows the layer's verdict too: written into the entry, the bytes may have failed
  // only because the entry changed meanwhile, which the layer alone can tell.
  if (!downloaded.ok()) return std::move(downloaded).error();
  return std::optional<int64_t>(item->size);
}

// The file came whole into its entry and the layer kept it: the store hears so after the layer's
// verdict, so a reader, who waits for that verdict, never waits for the store. An entry marked anew
// since (a pull dropped these bytes for the service's newer version right after the verdict) holds
// none of them any more, and the store hears that last.
void record_fetched_in_place(const core::DesktopCore& core, std::jthread& syncing, const std::string& item_id,
                             int fd) {
  write_local_state(core, syncing, item_id, core::LocalState::Hydrated);
  if (platform::read_attribute_of(fd, platform::kDehydratedAttribute))
    (void)core::mark_item_content_dropped(core.database, item_id);
}

platform::HResult transfer(const ProviderRuntime& runtime, const platform::CallbackInfo& info, int32_t status,
                           const std::string* bytes, std::optional<int64_t> in_place, int64_t failed_offset) {
  platform::OperationInfo op;
  op.type = platform::OperationType::TransferData;
  op.connection_key = info.connection_key;
  op.transfer_key = info.transfer_key;
  op.request_key = info.request_key;
  platform::OperationParameters parameters;
  auto& data = parameters.transfer_data;
  data.flags = 0;
  data.completion_status = status;
  if (in_place) {
    data.in_place = true;
    data.offset = 0;
    data.length = *in_place;
  } else if (bytes) {
    data.buffer = bytes->empty() ? nullptr : bytes->data();
    data.offset = 0;
    data.length = static_cast<int64_t>(bytes->size());
  } else {
    data.buffer = nullptr;
    data.offset = failed_offset;
    data.length = 0;
  }
  return runtime.layer->execute(op, parameters);
}

}  // namespace

Result<std::string> hydrate_item_download(const ProviderRuntime& runtime, const std::string& item_id, int64_t offset,
                                          int64_t length, std::shared_ptr<const std::atomic<bool>> cancelled) {
  // A layer that offers no place to write into gets the bytes in memory, by way of an anonymous file.
  const int fd = ::memfd_create("kossam-hydration", MFD_CLOEXEC);
  if (fd < 0) return os_error(errno).context("read Kossam file bytes");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The bytes never touch the entry before the layer's verdict, so no change of it fails them; the
  // layer's reader gets them only at that verdict, so the store hears first.
  std::jthread syncing;
  auto size = hydrate_item_into(runtime, item_id, fd, cancelled, syncing);
  if (!size.ok()) {
    write_local_state(*runtime.core, syncing, item_id, core::LocalState::Error);
    return std::move(size).error();
  }
  if (!*size) return std::string();
  write_local_state(*runtime.core, syncing, item_id, core::LocalState::Hydrated);
  const int64_t start = std::min<int64_t>(std::max<int64_t>(offset, 0), **size);
  int64_t end = **size;
  if (length >= 0) end = std::min<int64_t>(start + length, **size);
  if (start >= end) return std::string();
  std::string out(static_cast<size_t>(end - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error(n < 0 ? errno : EIO).context("read Kossam file bytes");
    got += static_cast<size_t>(n);
  }
  return out;
}

void on_fetch_data(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                   const platform::CallbackParameters* parameters) {
  auto runtime = slot.get();
  if (!runtime || !info || !parameters) return;
  const int64_t offset = parameters->fetch_data.required_file_offset;
  const int64_t length = parameters->fetch_data.required_length;
  const int target_fd = parameters->fetch_data.target_fd;
  const std::string path = info->normalized_path ? to_lossy_utf8(info->normalized_path) : std::string();
  auto id = decode_file_identity(info->file_identity, info->file_identity_length);
  const std::string shown_id = id.ok() ? *id : "<unknown>";
  append_provider_log("INFO", kTarget, "FETCH_DATA callback invoked",
                      "item_id='" + shown_id + "' path='" + path + "' offset=" + std::to_string(offset) +
                          " length=" + std::to_string(length));
  // Straight into the entry's content where the layer offers it; each byte is written once.
  std::optional<std::string> bytes;
  std::optional<int64_t> in_place;
  bool file_in_place = false;  // a file's bytes, not a folder's nothing
  std::jthread syncing;
  Status outcome;
  if (!id.ok()) {
    outcome = id.error();
  } else if (target_fd >= 0) {
    // Readers take the bytes as they arrive; the final transfer alone says the file is good.
    auto progress = [&runtime, info](uint64_t in_place) {
      platform::OperationInfo op;
      op.type = platform::OperationType::TransferData;
      op.connection_key = info->connection_key;
      op.transfer_key = info->transfer_key;
      op.request_key = info->request_key;
      platform::OperationParameters parameters;
      parameters.transfer_data.completion_status = platform::kStatusSuccess;
      parameters.transfer_data.in_place = true;
      parameters.transfer_data.progress = true;
      parameters.transfer_data.length = static_cast<int64_t>(in_place);
      (void)runtime->layer->execute(op, parameters);
    };
    auto written = hydrate_item_into(*runtime, *id, target_fd, info->cancelled, syncing, progress);
    if (written.ok()) {
      in_place = written->value_or(0);
      file_in_place = written->has_value();
    } else {
      outcome = std::move(written).error();
    }
  } else {
    auto read = hydrate_item_download(*runtime, *id, 0, -1, info->cancelled);
    if (read.ok()) bytes = std::move(read).value();
    else outcome = std::move(read).error();
  }
  if (outcome.ok()) {
    const int64_t count = in_place ? *in_place : static_cast<int64_t>(bytes->size());
    append_provider_log("INFO", kTarget, "FETCH_DATA hydrating full file (offset=0)",
                        "item_id='" + shown_id + "' bytes=" + std::to_string(count) +
                            " requested_offset=" + std::to_string(offset) +
                            " requested_length=" + std::to_string(length));
    const auto kept = transfer(*runtime, *info, platform::kStatusSuccess, bytes ? &*bytes : nullptr, in_place, 0);
    if (kept == platform::kHrOk) {
      if (file_in_place) record_fetched_in_place(*runtime->core, syncing, *id, target_fd);
      return;
    }
    // Refused, for one when the file was marked for a newer version meanwhile: it stays to be fetched,
    // and the store (told that the file came, where the bytes came in memory) hears that it did not.
    if (syncing.joinable()) syncing.join();
    if (kept == platform::kHrNotInSync) (void)core::mark_item_content_dropped(runtime->core->database, *id);
    outcome = Error("the drive folder did not keep the bytes: " + platform::hresult_text(kept));
    append_provider_log("ERROR", kTarget, "FETCH_DATA failed",
                        "item_id='" + shown_id + "' path='" + path + "' err=" + outcome.error().full());
    return;
  }
  append_provider_log("ERROR", kTarget, "FETCH_DATA failed",
                      "item_id='" + shown_id + "' path='" + path + "' err=" + outcome.error().full());
  // Stored before the reader hears, so whatever it starts next (a cycle) finds the file not here. On a
  // disk the bytes filled it may fail: written again once they are dropped and their room is free.
  const core::CoreDatabase& database = runtime->core->database;
  if (syncing.joinable()) syncing.join();  // its "syncing" lands first, never over the failure
  Status stored = id.ok() ? core::update_item_local_state(database, *id, core::LocalState::Error) : ok_status();
  // The file marked for the service's next version or written over while the bytes came: they were of
  // a version nobody wants any more (and checked from the file, failed for that alone), so nothing is
  // reported, and the store counts none of them as fetched, as for such bytes that came whole above.
  const auto refused = transfer(*runtime, *info, platform::kStatusUnsuccessful, nullptr, std::nullopt, offset);
  if (refused == platform::kHrNotInSync) {
    // Our own early failure taken back: such a fetch marks nothing.
    if (id.ok()) (void)core::update_item_local_state(database, *id, core::LocalState::Placeholder);
    return;
  }
  if (!stored) stored = core::update_item_local_state(database, *id, core::LocalState::Error);
  // Counted by the report below all the same, for the status of now and of a cycle under way.
  if (!stored)
    append_provider_log("ERROR", kTarget, "FETCH_DATA failure not stored",
                        "item_id='" + shown_id + "' err=" + stored.error().full());
  // A read given up by the one who asked is no failure to report; one that failed for itself is, even
  // when its reader has gone meanwhile.
  if (outcome.error().full().find("download cancelled") == std::string::npos)
    core::report_unfetched_file(*runtime->core, outcome.error(), shown_id);
}

}  // namespace velmora::provider
