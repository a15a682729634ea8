// Defaults and file places of the tunnel service, and its log shorthands.
#include "tunnel_service/src/tunnel_settings.h"

#include "platform/data_protection.h"
#include "service_common/src/service_log.h"
#include "service_common/src/shared_folder.h"

namespace velmora::tunnel {

// Builds the settings the service starts with and derives each of its file paths from one shared
// data folder. A key file that cannot be located becomes an empty path here instead of an error,
// so the settings are still returned. The log shorthands all pass through append_service_log.
TunnelSettings default_tunnel_settings() {
  TunnelSettings settings;
  settings.sc.program = service::default_sc_program();
  settings.sc.start_failure = "run Windows service control";
  settings.sc.parenthesised_code = false;
  settings.data_protection_key_file = platform::data_protection_key_file().value_or(std::filesystem::path());
  return settings;
}

std::filesystem::path tunnel_data_dir() { return service::service_data_dir(); }
std::filesystem::path token_file_path() { return tunnel_data_dir() / tunnel_contract::kTokenFile; }
std::filesystem::path service_log_path() { return tunnel_data_dir() / "morvek-service.log"; }
std::filesystem::path assignment_file_path() { return tunnel_data_dir() / "pelgrun-assignment.dpapi"; }

// The path is worked out again on each call and the result is handed back, so a caller that must
// know about a lost entry calls this one.
Status append_service_log(std::string_view level, std::string_view action, std::string_view message) {
  return service::append_log_entry(service_log_path(), level, action, message);
}

void log_tunnel_connected() { (void)append_service_log("INFO", "connect", "Morvek tunnel is connected"); }

void log_service_error(std::string_view action, std::string_view message) {
  (void)append_service_log("ERROR", action, message);
}

}  // namespace velmora::tunnel
