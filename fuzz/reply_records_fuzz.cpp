// Feeds arbitrary bytes to every reader of the drive service's and the backend's reply records; each
// must return a record or an error, a read download record must yield a location or its error, and
// an error body must decode to UTF-8 text whatever charset it claims.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text_encoding.h"
#include "base/utf8.h"

#include "core/src/bridge/command_records.h"
#include "drive/service_client/drive_records.h"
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
  if (auto proxied = make_dashboard_api_response(200, body); proxied.ok())
    (void)write_dashboard_api_response(*proxied);
  // An error body becomes UTF-8 text whatever its charset claims.
  auto charset = velmora::media_type_charset(body);
  for (std::optional<std::string_view> label : {std::optional<std::string_view>(charset),
                                                std::optional<std::string_view>("shift_jis"),
                                                std::optional<std::string_view>("utf-16le")}) {
    if (!velmora::is_valid_utf8(velmora::decode_text(body, label))) __builtin_trap();
  }
  return 0;
}
