// The VPN client's managed state: what its commands, its start-up tasks and the quit path work on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/src/command/named_lock.h"
#include "service_common/contracts/tunnel_contract.h"

namespace velmora::desktop {

// What the VPN client works on; always copied whole under the `vpn` lock.
struct VpnState {
  // The folder that holds vpn-preferences.json (created by whoever writes there).
  std::filesystem::path preferences_dir;
  // The services' shared data folder, which holds the tunnel service's token file.
  std::filesystem::path shared_data_dir;
  // Where the tunnel service listens; a setting so tests can point the client at a fake.
  std::string tunnel_service_url = tunnel_contract::default_url();
  // The user whose listener may be sent the token: root, where the service runs; tests set their own.
  uid_t service_owner = 0;
  // Shared by every copy: held for a whole connect flow so two connects never overlap.
  std::shared_ptr<std::mutex> connect_gate = std::make_shared<std::mutex>();
};

struct VpnClientState {
  static constexpr const char* kStateName = "VpnClientState";
  explicit VpnClientState(std::filesystem::path preferences_dir, std::filesystem::path shared_data_dir = {})
      : vpn("vpn state lock", VpnState{std::move(preferences_dir), std::move(shared_data_dir)}) {}
  explicit VpnClientState(VpnState state) : vpn("vpn state lock", std::move(state)) {}
  NamedLock<VpnState> vpn;
};

}  // namespace velmora::desktop
