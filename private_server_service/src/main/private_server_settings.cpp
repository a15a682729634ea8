// Defaults of the private server service and its log shorthands.
#include "private_server_service/src/main/private_server_settings.h"

#include <cstdlib>

#include "platform/data_protection.h"
#include "private_server_service/src/main/sleep_inhibitor.h"
#include "service_common/src/service_log.h"
#include "service_common/src/shared_folder.h"

namespace velmora::private_server {

// Builds the settings a service run starts from and writes the service's log lines into the shared
// data folder. The environment is read only while the defaults are built, so a later change to it
// does not alter settings already returned. The keep-awake hook reports through the same log
// function as the info and error shorthands. Those callers drop the write's result, so a failed
// log write does not stop the work being logged.
PrivateServerSettings default_private_server_settings() {
  PrivateServerSettings settings;
  settings.sc = {service::default_sc_program(), "run sc.exe", true};
  settings.data_protection_key_file = platform::data_protection_key_file().value_or(std::filesystem::path());
  const char* scan = std::getenv("VELMORA_PRIVATE_SERVER_LAN_SCAN");
  // Only the exact text "off" disables the scan; an unset variable, an empty one or "OFF" leaves
  // it on.
  settings.lan_scan_enabled = !(scan && std::string_view(scan) == "off");
  if (const char* vendor_url = std::getenv("VELMORA_PRIVATE_SERVER_MAC_VENDOR_URL"))
    settings.mac_vendor_lookup_base_url = vendor_url;
  settings.tunnel_states = std::make_shared<service::ServiceStateCache>();
  // Held by shared_ptr because std::function needs a copyable target and SleepInhibitor cannot be
  // copied. Copies of the settings therefore share one inhibitor, and a hold taken through one
  // copy can be released through another.
  auto inhibitor = std::make_shared<SleepInhibitor>(
      "systemd-inhibit", [](std::string_view message) { (void)append_private_server_log("WARN", "keep-awake", message); });
  settings.keep_awake = [inhibitor](bool on) {
    if (on) (void)inhibitor->hold();
    else inhibitor->release();
  };
  return settings;
}

std::filesystem::path private_server_data_dir() { return service::service_data_dir(); }

Status append_private_server_log(std::string_view level, std::string_view action, std::string_view message) {
  return service::append_log_entry(private_server_data_dir() / "private-server.log", level, action, message);
}

void log_private_server_info(std::string_view message) { (void)append_private_server_log("INFO", "enable", message); }

void log_private_server_error(std::string_view action, std::string_view message) {
  (void)append_private_server_log("ERROR", action, message);
}

}  // namespace velmora::private_server
