// Feeds arbitrary bytes to the services' record readers: the connect request and stored
// assignment of the tunnel service, the peer store and enable request of the home server, and
// velmora-sc's service records with the command line they name, and the values it writes into them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "private_server_service/src/main/home_server_switch.h"
#include "private_server_service/src/peers/peer_store.h"
#include "service_common/sc/service_records.h"
#include "tunnel_service/src/tunnel_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)from_json_text<tunnel::ConnectRequest>(text);
  (void)from_json_text<tunnel::StoredVpnAssignment>(text);
  (void)private_server::read_enable_request(text);
  auto store = from_json_text<private_server::PeerStoreData>(text);
  if (store.ok()) {
    // What the store writes it must read back the same.
    auto again = from_json_text<private_server::PeerStoreData>(private_server::peer_store_text(*store));
    if (!again.ok() || again->peers != store->peers || again->nextIpSuffix != store->nextIpSuffix) std::abort();
  }
  // velmora-sc reads back what it wrote, and the command line it runs is split the same way.
  if (auto record = velmora::sc::parse_record(text)) {
    auto written = velmora::sc::record_text(*record);
    if (!written.ok()) std::abort();
    auto again = velmora::sc::parse_record(*written);
    if (!again || !(*again == *record)) std::abort();
    if (velmora::sc::split_command_line(again->bin_path) != velmora::sc::split_command_line(record->bin_path))
      std::abort();
  }
  // The bytes as the values velmora-sc is given on its command line: written so they read back the
  // same, or refused when they are not UTF-8; never thrown.
  velmora::sc::ServiceRecord given{std::string(text), std::string(text), "", "", "demand", std::string(text), false};
  auto written = velmora::sc::record_text(given);
  if (written.ok() != is_valid_utf8(text)) std::abort();
  if (written.ok() && !(velmora::sc::parse_record(*written) == given)) std::abort();
  return 0;
}
