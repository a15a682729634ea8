// The hooks of start-up and quit that reach the VPN client.
#include "desktop/src/main/startup_hooks.h"

#include "desktop/src/vpn/tunnel_client.h"
#include "desktop/src/vpn/vpn_auto_connect.h"
#include "desktop/src/vpn/vpn_session.h"

namespace velmora::desktop {

void auto_connect_vpn_after_startup(core::CoreHandle core, VpnState vpn) {
  vpn::auto_connect_vpn_on_login(std::move(core), std::move(vpn));
}

void report_vpn_sessions(core::CoreHandle core, VpnState vpn) { vpn::report_vpn_session_loop(std::move(core), std::move(vpn)); }

Status disconnect_vpn_at_quit(VpnState vpn) {
  vpn::disconnect_vpn_on_quit(std::move(vpn));
  return {};
}

}  // namespace velmora::desktop
