// Feeds arbitrary bytes, parsed as JSON under the record reader's limits, to the home server's record
// readers and to the registration-peer picker; each must give a record, an empty list or its error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "desktop/src/home_server/home_server_flows.h"
#include "desktop/src/home_server/home_server_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::desktop::home_server;
  auto value = velmora::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) return 0;
  if (auto status = read_home_server_status(*value); status.ok()) (void)write_home_server_status(*status);
  (void)read_pending_command_response(*value);
  (void)read_peer_entries(*value);
  (void)peers_from_registration(*value);
  return 0;
}
