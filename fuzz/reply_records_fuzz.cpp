// Feeds arbitrary bytes to every reader of the drive service's and the backend's reply records; each
// must return a record or an error, and a read download record must yield a location or its error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/drive_service/drive_records.h"
#include "core/src/backend/session_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)read_bootstrap_response(body);
  (void)read_files_response(body);
  (void)read_folder_mutation_response(body);
  (void)read_file_mutation_response(body);
  (void)read_create_upload_response(body);
  if (auto download = read_download_response(body); download.ok())
    (void)download_location(*download, "http://127.0.0.1:1");
  (void)read_service_discovery(body);
  (void)read_signing_key_registration_response(body);
  (void)read_backend_session_response(body);
  (void)read_desktop_session_response(body);
  (void)read_web_session_token_response(body);
  return 0;
}
