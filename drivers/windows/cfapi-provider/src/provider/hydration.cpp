// Hydration of one placeholder: item look-up, drive session, download request, then the file from the
// signed URL or the backend stream, checked against the item's size before it becomes content.
#include "drivers/windows/cfapi-provider/src/provider/hydration.h"

#include "base/utf8.h"
#include "core/src/db/item_store.h"
#include "core/src/drive_service/drive_records.h"
#include "core/src/backend/drive_session_registration.h"
#include "core/src/sync/drive_folder.h"
#include "core/src/sync/drive_requests.h"
#include "drivers/windows/cfapi-provider/src/provider/change_callbacks.h"

namespace velmora::provider {

namespace {

// Answers a request for a placeholder's data by downloading the whole file into memory and handing
// it over in one transfer. `on_fetch_data` decodes the item id, `hydrate_item_download` finds the
// item and records its local state, and `download_file_bytes` tries the signed URL before the
// backend stream. Each exchange runs through `fetch`, which watches the shared cancel flag. Once
// the runtime and arguments are present, success and failure both end in `transfer`, so the
// waiting request gets an answer either way.
constexpr const char* kTarget = "cfapi.fetch_data";

// A null flag means the download cannot be cancelled.
bool is_cancelled(const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  return cancelled && cancelled->load();
}

struct Fetched {
  uint16_t status = 0;
  std::string body;
};

// One exchange read into memory. `accept`, when given, judges the status before any byte is kept;
// a refused head ends the exchange with its error.
Result<Fetched> fetch(const ProviderRuntime& runtime, const HttpRequest& request, uint64_t cap,
                      const std::shared_ptr<const std::atomic<bool>>& cancelled,
                      std::function<Status(uint16_t, const std::string&)> accept = {}) {
  Fetched out;
  HttpBodySink sink;
  // The flag is looked at only when a head or a piece of body arrives; a silent connection is left
  // to the idle timeout set below.
  sink.on_head = [&](const HttpResponseHead& head) -> Status {
    out.status = head.status;
    if (is_cancelled(cancelled)) return Error("download cancelled");
    if (accept) return accept(head.status, head.url);
    return ok_status();
  };
  sink.on_data = [&](std::string_view data) -> Status {
    if (is_cancelled(cancelled)) return Error("download cancelled");
    out.body.append(data);
    return ok_status();
  };
  HttpStreamLimits limits;
  limits.idle_timeout = runtime.settings.download_stall_timeout;
  // The whole body is held in memory, so this cap bounds what a wrong or endless reply can use.
  limits.max_body_bytes = cap;
  VEL_CHECK(runtime.http->stream(request, sink, limits));
  return out;
}

Status only_success(uint16_t status, const std::string& url) {
  if (status >= 200 && status <= 299) return ok_status();
  // A status outside 2xx for which `error_for_status` gives no error still fails on the next line,
  // so no such body is kept as file content.
  VEL_CHECK(error_for_status(status, url));
  return Error("HTTP status " + std::to_string(status) + " is not a success for url (" + url_for_display(url) + ")");
}

Result<std::string> open_fallback_stream(const ProviderRuntime& runtime, const core::DriveSession& session,
                                         const std::optional<std::string>& url, uint64_t cap,
                                         const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  if (!url) return Error("Kossam backend fallback stream is unavailable");
  HttpRequest request = core::drive_request("GET", *url);
  request.headers.add("Authorization", "Bearer " + session.token);
  request.headers.add("X-App-Device-Id", session.device_id);
  // `fetch` returns one error for every cause, so the refusal is also kept here. That lets a bad
  // status be reported differently from a connection that failed or was cancelled.
  std::optional<Error> refused;
  auto fetched = fetch(runtime, request, cap, cancelled, [&](uint16_t status, const std::string& at) -> Status {
    auto judged = only_success(status, at);
    if (!judged.ok()) refused = judged.error();
    return judged;
  });
  if (refused) return std::move(*refused).context("Kossam backend fallback stream returned an error");
  if (!fetched.ok()) return std::move(fetched).error().context("request Kossam backend fallback stream");
  return std::move(fetched->body);
}

Result<std::string> download_file_bytes(const ProviderRuntime& runtime, const core::DriveSession& session,
                                        const std::string& item_id, int64_t expected_size,
                                        const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  auto reply = VEL_TRY(core::request_drive_download(*runtime.core, session, item_id));
  // One byte past the expected size is enough to tell a longer file.
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(expected_size, 0)) + 1;
  // Unset means the signed URL gave nothing usable. An empty string is a real answer, the content
  // of a zero-byte file, and must not start the fallback.
  std::optional<std::string> bytes;
  if (reply.download) {
    HttpRequest request = core::drive_request("GET", reply.download->url);
    // A refused or failed signed URL is dropped without a trace: its text would carry the signature.
    auto fetched = fetch(runtime, request, cap, cancelled, only_success);
    if (fetched.ok()) bytes = std::move(fetched->body);
  }
  // A cancelled signed download looks like a failed one at this point; without this test it would
  // go on to open the fallback stream.
  if (is_cancelled(cancelled)) return Error("download cancelled").context("read Kossam file bytes");
  if (!bytes) {
    auto fallback = open_fallback_stream(
        runtime, session, core::fallback_stream_address(reply.fallback_backend_stream, session.kossam_base_url), cap,
        cancelled);
    if (!fallback.ok()) return std::move(fallback).error().context("download Kossam file through backend fallback");
    bytes = std::move(fallback).value();
  }
  // Both sources meet here, so a signed body of the wrong length fails the download rather than
  // trying the fallback. With an expected size of 10 the cap is 11, and a body of 9 or 11 bytes is
  // turned away.
  if (static_cast<int64_t>(bytes->size()) != expected_size) {
    return Error("received " + std::to_string(bytes->size()) + " bytes, expected " + std::to_string(expected_size))
        .context("Kossam file download has the wrong length");
  }
  return std::move(*bytes);
}

// A null `bytes` means failure. Otherwise the buffer points into the caller's string, which must
// stay alive until `execute` returns.
void transfer(const ProviderRuntime& runtime, const platform::CallbackInfo& info, int32_t status,
              const std::string* bytes, int64_t failed_offset) {
  platform::OperationInfo op;
  op.type = platform::OperationType::TransferData;
  op.connection_key = info.connection_key;
  op.transfer_key = info.transfer_key;
  op.request_key = info.request_key;
  platform::OperationParameters parameters;
  auto& data = parameters.transfer_data;
  data.flags = 0;
  data.completion_status = status;
  if (bytes) {
    // An empty file is still a success, sent as a null buffer with length 0.
    data.buffer = bytes->empty() ? nullptr : bytes->data();
    data.offset = 0;
    data.length = static_cast<int64_t>(bytes->size());
  } else {
    data.buffer = nullptr;
    // A failure carries no data but names the offset that was asked for, so the answer refers to
    // the requested range.
    data.offset = failed_offset;
    data.length = 0;
  }
  (void)runtime.layer->execute(op, parameters);
}

}  // namespace

// The range is cut only from a complete, length-checked file, so even a small one costs the full
// download. A negative `length` means up to the end.
Result<std::string> hydrate_item_download(const ProviderRuntime& runtime, const std::string& item_id, int64_t offset,
                                          int64_t length, std::shared_ptr<const std::atomic<bool>> cancelled) {
  const core::DesktopCore& core = *runtime.core;
  auto item = VEL_TRY(core::local_item_path(core, item_id));
  if (!item) return Error("Kossam item is not in local metadata");
  // A folder has no content: it succeeds with an empty string before a session is opened or its
  // state is touched.
  if (item->is_folder) return std::string();
  // The session comes before the state change, so failing to get one leaves the item's recorded
  // state as it was rather than stuck at Syncing.
  auto session = VEL_TRY(core::ensure_drive_session(core));
  (void)core::update_item_local_state(core.database, item_id, core::LocalState::Syncing);
  auto bytes = download_file_bytes(runtime, session, item_id, item->size, cancelled);
  // Cancellation arrives here as an error too, so a cancelled download also leaves the item in the
  // Error state.
  if (!bytes.ok()) {
    (void)core::update_item_local_state(core.database, item_id, core::LocalState::Error);
    return std::move(bytes).error();
  }
  (void)core::update_item_local_state(core.database, item_id, core::LocalState::Hydrated);
  const std::string& all = *bytes;
  // For a 10-byte file, offset 4 with length 3 gives start 4 and end 7. Offset 12 is clamped to 10
  // and yields an empty string, and a negative offset counts as 0.
  const size_t start = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(offset, 0), all.size()));
  size_t end = all.size();
  // The sum is unsigned, so a length near the int64 maximum cannot overflow before it is cut to
  // the file's size.
  if (length >= 0) end = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(start) + length, all.size()));
  if (start >= end) return std::string();
  // The full range is moved out, which spares a second copy of the whole file in memory.
  if (start == 0 && end == all.size()) return std::move(bytes).value();
  return all.substr(start, end - start);
}

void on_fetch_data(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                   const platform::CallbackParameters* parameters) {
  auto runtime = slot.get();
  // Without a runtime there is no layer to answer through, and without `info` there are no keys to
  // address an answer with.
  if (!runtime || !info || !parameters) return;
  const int64_t offset = parameters->fetch_data.required_file_offset;
  const int64_t length = parameters->fetch_data.required_length;
  // The lossy text is used only in log lines; the item itself is found by its identity.
  const std::string path = info->normalized_path ? to_lossy_utf8(info->normalized_path) : std::string();
  auto id = decode_file_identity(info->file_identity, info->file_identity_length);
  const std::string shown_id = id.ok() ? *id : "<unknown>";
  append_provider_log("INFO", kTarget, "FETCH_DATA callback invoked",
                      "item_id='" + shown_id + "' path='" + path + "' offset=" + std::to_string(offset) +
                          " length=" + std::to_string(length));
  // Offset 0 and length -1 ask for the whole file whatever range was requested. An identity that
  // cannot be decoded skips the download but still flows into the failure answer below.
  Result<std::string> bytes = id.ok() ? hydrate_item_download(*runtime, *id, 0, -1, info->cancelled)
                                      : Result<std::string>(id.error());
  if (bytes.ok()) {
    append_provider_log("INFO", kTarget, "FETCH_DATA hydrating full file (offset=0)",
                        "item_id='" + shown_id + "' bytes=" + std::to_string(bytes->size()) +
                            " requested_offset=" + std::to_string(offset) +
                            " requested_length=" + std::to_string(length));
    transfer(*runtime, *info, platform::kStatusSuccess, &*bytes, 0);
    return;
  }
  append_provider_log("ERROR", kTarget, "FETCH_DATA failed",
                      "item_id='" + shown_id + "' path='" + path + "' err=" + bytes.error().full());
  // The requested offset is passed on here, while the success path starts at 0 because it delivers
  // the full file.
  transfer(*runtime, *info, platform::kStatusUnsuccessful, nullptr, offset);
}

}  // namespace velmora::provider
