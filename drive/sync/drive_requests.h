// Requests of the drive sync: the drive service's routes under the desktop session's base URL, the
// presigned storage uploads and downloads, and the drive service's own fallback stream. Every request
// has a 30-second connect time-out and stops when no byte moves for 60 seconds; bodies stream between
// file and network.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "drive/service_client/drive_records.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/sync/upload_file.h"

namespace velmora::core {

inline constexpr std::chrono::milliseconds kDriveConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDriveIdleTimeout{60'000};
// Replies that are read whole (listings, mutation replies) are capped; file bodies stream.
inline constexpr uint64_t kDriveReplyLimit = 256ull * 1024 * 1024;

// The three messages of one drive call.
struct DriveCallTexts {
  const char* send;
  const char* status;
  const char* parse;  // nullptr: the reply body is not parsed as a record
};

// A request with the sync's connect time-out; the idle time-out goes with every send below.
HttpRequest drive_request(std::string method, std::string url);

// The session's base URL followed directly by the route; Authorization, X-App-Device-Id and, with a
// body, "content-type: application/json". A status from 400 to 599, or a JSON object reply that says
// "success": false, fails with the status message. Returns the whole reply body.
Result<std::string> send_drive_call(const DesktopCore& core, const DriveSession& session, std::string method,
                                    std::string_view route, std::optional<std::string> body,
                                    const DriveCallTexts& texts);

Result<std::vector<KossamFolder>> fetch_drive_bootstrap(const DesktopCore& core, const DriveSession& session);
Result<std::vector<KossamFolder>> list_drive_folders(const DesktopCore& core, const DriveSession& session,
                                                     const std::optional<std::string>& parent_id);
Result<std::vector<KossamFile>> list_drive_files(const DesktopCore& core, const DriveSession& session,
                                                 const std::optional<std::string>& folder_id);

// Deletes one file there by its id.
Status delete_drive_file(const DesktopCore& core, const DriveSession& session, std::string_view id);

// Every folder and file the service holds: folders walked from the top in reply order, each taken
// once; files of the root listing first, then folder by folder.
struct DriveTree {
  std::vector<KossamFolder> folders;
  std::vector<KossamFile> files;
};
Result<DriveTree> list_drive_tree(const DesktopCore& core, const DriveSession& session);
Result<DownloadResponse> request_drive_download(const DesktopCore& core, const DriveSession& session,
                                                std::string_view file_id);
Result<KossamFile> set_drive_file_local_sync(const DesktopCore& core, const DriveSession& session,
                                             std::string_view file_id, std::string_view state);

// The address of the fallback stream: absolute http(s) addresses as they are, anything else appended
// to the base URL. None when absent, and none for an absolute address on another origin than the drive
// service's, which must never receive the session's bearer token.
std::optional<std::string> fallback_stream_address(const std::optional<std::string>& stream,
                                                   std::string_view drive_base_url);
// True when both URLs parse and have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// PUTs the file's digested bytes (streamed from its open descriptor) to a presigned URL with no header
// of its own and returns the cleaned etag. Failures: "upload Kossam file to provider", "Kossam
// provider upload returned an error".
Result<std::string> upload_to_storage_provider(const DesktopCore& core, const std::string& url,
                                               const UploadFile& file);
// The etag header's value without leading and trailing double quotes; empty when absent or when it
// holds a byte other than a tab or visible ASCII.
std::string clean_etag(std::optional<std::string_view> header);

}  // namespace velmora::core
