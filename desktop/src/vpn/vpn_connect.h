// Turning the VPN on: provisioning at the backend, the tunnel service's connect, the session start
// with retries, and the roll-back when the session cannot be started.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/vpn/vpn_records.h"
#include "desktop/src/vpn/vpn_state.h"

namespace velmora::desktop::vpn {

// The body of POST /api/vpn/provision, keys in byte order.
nlohmann::json vpn_provision_request(const VpnConnectRequest& request);

// POST /connect with the preference fields filled into the reply.
Result<VpnStatus> request_tunnel_connect(const VpnState& vpn, const ConnectRequest& request);

// Provisioning, connect, session start and roll-back. The caller holds the connect gate.
Result<VpnStatus> provision_and_connect(const core::DesktopCore& core, const VpnState& vpn,
                                        const VpnConnectRequest& request);

// The command's flow: log, copy, gate, provision_and_connect, failure logged.
Result<VpnStatus> connect_vpn(const core::DesktopCore& core, const VpnState& vpn, const VpnConnectRequest& request);

}  // namespace velmora::desktop::vpn
