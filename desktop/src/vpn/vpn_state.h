// The VPN client's managed state: what its commands, its start-up tasks and the quit path work on.
#pragma once

#include <filesystem>
#include <utility>

#include "desktop/src/main/named_lock.h"

namespace velmora::desktop {

// What the VPN client works on; always copied whole under the `vpn` lock.
struct VpnState {
  // The folder that holds vpn-preferences.json (created by whoever writes there).
  std::filesystem::path preferences_dir;
};

struct VpnClientState {
  static constexpr const char* kStateName = "VpnClientState";
  explicit VpnClientState(std::filesystem::path preferences_dir) : vpn("vpn state lock", VpnState{std::move(preferences_dir)}) {}
  NamedLock<VpnState> vpn;
};

}  // namespace velmora::desktop
