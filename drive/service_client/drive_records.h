// Records of the drive service's replies (files, folders, uploads, downloads) and their strict readers;
// the file and folder records themselves are the item store's (`drive_items`).
// Each reader takes a whole reply body that the caller has already accepted by its status; the caller
// labels a read error with its route's context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/src/db/drive_items.h"

namespace velmora::core {

// Top-level folders, or the child folders of one folder.
struct BootstrapResponse {
  bool success = false;
  std::vector<KossamFolder> folders;
};

struct FilesResponse {
  bool success = false;
  std::vector<KossamFile> files;
};

struct FolderMutationResponse {
  bool success = false;
  KossamFolder folder;
};

struct FileMutationResponse {
  bool success = false;
  KossamFile file;
};

// A presigned URL of a storage service; only `url` is used.
struct SignedProviderUrl {
  std::string provider;
  std::string method;
  std::string url;
  uint64_t expires_in_seconds = 0;  // "expiresInSeconds"

  bool operator==(const SignedProviderUrl&) const = default;
};

struct UploadUrls {
  std::optional<SignedProviderUrl> wasabi;
  std::optional<SignedProviderUrl> b2;
};

struct UploadSession {
  std::string upload_id;  // "uploadId"
  std::string folder_id;  // "folderId"
  UploadUrls upload_urls; // "uploadUrls"
};

struct CreateUploadResponse {
  UploadSession upload;
};

struct DownloadResponse {
  std::string file_id;                                   // "fileId"
  std::optional<std::string> provider;
  bool fallback_available = false;                       // "fallbackAvailable"
  std::optional<SignedProviderUrl> download;
  std::optional<SignedProviderUrl> fallback_download;    // "fallbackDownload"
  std::optional<std::string> fallback_backend_stream;    // "fallbackBackendStream"
};

Result<BootstrapResponse> read_bootstrap_response(std::string_view body);
Result<FilesResponse> read_files_response(std::string_view body);
Result<FolderMutationResponse> read_folder_mutation_response(std::string_view body);
Result<FileMutationResponse> read_file_mutation_response(std::string_view body);
Result<CreateUploadResponse> read_create_upload_response(std::string_view body);
Result<DownloadResponse> read_download_response(std::string_view body);

// Where a file's content is fetched from.
struct DownloadLocation {
  std::string url;
  // True for the drive service's own stream, which takes the session's bearer token and device id;
  // presigned URLs are fetched without them.
  bool with_session_headers = false;

  bool operator==(const DownloadLocation&) const = default;
};

// The presigned `download` when present; else the fallback stream: taken as it is when it begins with
// "http://" or "https://" (exact, lower case), otherwise appended unchanged to `drive_base_url`.
// Neither: "Kossam backend fallback stream is unavailable".
Result<DownloadLocation> download_location(const DownloadResponse& response, std::string_view drive_base_url);

}  // namespace velmora::core
