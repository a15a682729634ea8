// Field descriptions of the drive service's reply records for the strict JSON record reader.
#include "drive/service_client/drive_records.h"

#include "base/json_record.h"

namespace velmora::core {

// Turns the drive service's JSON replies into typed records. Each describe_json overload ties a
// record's members to their JSON names, aliases and defaults; its unnamed pointer argument serves
// to select the overload by type and is not read. The read functions hand a reply body to
// from_json_text with the wanted record type and return the record or the error. download_location
// works on a reply already read and picks the address to fetch from.
JsonRecordSchema describe_json(const KossamFile*) {
  // An alias is a second spelling for the same member: "size_bytes" and "sizeBytes" both fill
  // size_bytes. sha256, storage_tier and local_sync_state have defaults, so a reply may omit them;
  // code that compares hashes must expect an empty sha256.
  return json_record<KossamFile>(
      "KossamFile", json_field("_id", &KossamFile::id).alias("id"),
      json_field("folder_id", &KossamFile::folder_id).alias("folderId"),
      json_field("display_name", &KossamFile::display_name).alias("name"),
      json_field("size_bytes", &KossamFile::size_bytes).alias("sizeBytes"),
      json_field("mime_type", &KossamFile::mime_type).alias("mimeType"),
      json_field("sha256", &KossamFile::sha256).or_default(""),
      json_field("storage_tier", &KossamFile::storage_tier).alias("storageTier").or_default(default_storage_tier()),
      json_field("local_sync_state", &KossamFile::local_sync_state).alias("localSyncState").or_default("none"));
}

JsonRecordSchema describe_json(const KossamFolder*) {
  // A folder without a default key reads as an empty default_key, not as an error.
  return json_record<KossamFolder>(
      "KossamFolder", json_field("_id", &KossamFolder::id).alias("id"),
      json_field("parent_folder_id", &KossamFolder::parent_folder_id).alias("parentFolderId"),
      json_field("display_name", &KossamFolder::display_name).alias("name"),
      json_field("default_key", &KossamFolder::default_key).alias("defaultKey").or_default(""));
}

JsonRecordSchema describe_json(const BootstrapResponse*) {
  // The entries of "folders" are read by the KossamFolder description above, so its aliases and
  // default apply within this reply too.
  return json_record<BootstrapResponse>("BootstrapResponse", json_field("success", &BootstrapResponse::success),
                                        json_field("folders", &BootstrapResponse::folders));
}

JsonRecordSchema describe_json(const FilesResponse*) {
  return json_record<FilesResponse>("FilesResponse", json_field("success", &FilesResponse::success),
                                    json_field("files", &FilesResponse::files));
}

JsonRecordSchema describe_json(const FolderMutationResponse*) {
  return json_record<FolderMutationResponse>("FolderMutationResponse",
                                             json_field("success", &FolderMutationResponse::success),
                                             json_field("folder", &FolderMutationResponse::folder));
}

JsonRecordSchema describe_json(const FileMutationResponse*) {
  return json_record<FileMutationResponse>("FileMutationResponse",
                                           json_field("success", &FileMutationResponse::success),
                                           json_field("file", &FileMutationResponse::file));
}

JsonRecordSchema describe_json(const SignedProviderUrl*) {
  // These names have no aliases, unlike those of the file and folder records: a changed spelling
  // in the service has to be changed here as well.
  return json_record<SignedProviderUrl>("SignedProviderUrl", json_field("provider", &SignedProviderUrl::provider),
                                        json_field("method", &SignedProviderUrl::method),
                                        json_field("url", &SignedProviderUrl::url),
                                        json_field("expiresInSeconds", &SignedProviderUrl::expires_in_seconds));
}

JsonRecordSchema describe_json(const UploadUrls*) {
  return json_record<UploadUrls>("UploadUrls", json_field("wasabi", &UploadUrls::wasabi),
                                 json_field("b2", &UploadUrls::b2));
}

JsonRecordSchema describe_json(const UploadSession*) {
  return json_record<UploadSession>("UploadSession", json_field("uploadId", &UploadSession::upload_id),
                                    json_field("folderId", &UploadSession::folder_id),
                                    json_field("uploadUrls", &UploadSession::upload_urls));
}

JsonRecordSchema describe_json(const CreateUploadResponse*) {
  return json_record<CreateUploadResponse>("CreateUploadResponse",
                                           json_field("upload", &CreateUploadResponse::upload));
}

JsonRecordSchema describe_json(const DownloadResponse*) {
  // download and fallback_backend_stream may be empty after reading, and download_location tests
  // both before using them.
  return json_record<DownloadResponse>(
      "DownloadResponse", json_field("fileId", &DownloadResponse::file_id),
      json_field("provider", &DownloadResponse::provider),
      json_field("fallbackAvailable", &DownloadResponse::fallback_available),
      json_field("download", &DownloadResponse::download),
      json_field("fallbackDownload", &DownloadResponse::fallback_download),
      json_field("fallbackBackendStream", &DownloadResponse::fallback_backend_stream));
}

Result<BootstrapResponse> read_bootstrap_response(std::string_view body) {
  return from_json_text<BootstrapResponse>(body);
}
Result<FilesResponse> read_files_response(std::string_view body) { return from_json_text<FilesResponse>(body); }
Result<FolderMutationResponse> read_folder_mutation_response(std::string_view body) {
  return from_json_text<FolderMutationResponse>(body);
}
Result<FileMutationResponse> read_file_mutation_response(std::string_view body) {
  return from_json_text<FileMutationResponse>(body);
}
Result<CreateUploadResponse> read_create_upload_response(std::string_view body) {
  return from_json_text<CreateUploadResponse>(body);
}
Result<DownloadResponse> read_download_response(std::string_view body) {
  return from_json_text<DownloadResponse>(body);
}

// Chooses in a fixed order: a direct download wins even if a backend stream is also given, and
// with neither the result is an error. The flag in the result is false for the direct address and
// true for the backend stream, so the caller can tell them apart.
Result<DownloadLocation> download_location(const DownloadResponse& response, std::string_view drive_base_url) {
  if (response.download) return DownloadLocation{response.download->url, false};
  if (!response.fallback_backend_stream) return Error("Kossam backend fallback stream is unavailable");
  const std::string& stream = *response.fallback_backend_stream;
  // A stream that is already a full address is used unchanged. The prefix test is case-sensitive.
  if (stream.starts_with("http://") || stream.starts_with("https://")) return DownloadLocation{stream, true};
  // Otherwise the stream is taken as a path on the drive service and appended as it stands: base B
  // and "/files/7/stream" give "B/files/7/stream". No slash is added or removed, so exactly one of
  // the two parts has to supply it.
  return DownloadLocation{std::string(drive_base_url) + stream, true};
}

}  // namespace velmora::core
