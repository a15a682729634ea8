// Session reports, the logout teardown and the disconnect command.
#include "desktop/src/vpn/vpn_session.h"

#include <thread>

#include "base/clock.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/vpn/tunnel_client.h"
#include "desktop/src/vpn/vpn_backend.h"

namespace velmora::desktop::vpn {

// Reports a connected tunnel's assignment to the backend, and takes the tunnel down at logout or
// on command. Each pass fetches the status afresh, so a connection made or ended in between counts
// from the next pass. Backend answers are dropped, so a failed report just waits for that pass.
void report_vpn_session_once(const core::DesktopCore& core, const VpnState& vpn) {
  const VpnStatus status = fetch_vpn_status(vpn);
  if (!status.connected || !status.assignment) return;
  (void)vpn_api_request(core, "POST", "/api/vpn/session/report", vpn_session_report(*status.assignment));
}

void report_vpn_session_loop(core::CoreHandle core, VpnState vpn, const std::function<bool()>& keep_going) {
  while (keep_going()) {
    report_vpn_session_once(*core, vpn);
    sleeper().sleep_for(kSessionReportInterval);
  }
}

void start_vpn_session_reports(core::CoreHandle core, VpnState vpn) {
  // The closure owns both values, since the detached thread outlives this call and references to
  // the parameters would dangle.
  std::thread([core = std::move(core), vpn = std::move(vpn)] { report_vpn_session_loop(core, vpn); }).detach();
}

void disconnect_vpn_on_logout(VpnState vpn) { (void)request_tunnel_disconnect(vpn); }

Result<VpnStatus> disconnect_vpn(const core::DesktopCore& core, const VpnState& vpn) {
  (void)core::append_error_report("INFO", "vpn.disconnect", "Stopping Pelgrun connection");
  const VpnStatus previous = fetch_vpn_status(vpn);
  auto teardown = request_tunnel_disconnect(vpn);
  // A failed teardown returns before the stop is posted, so the backend hears of no stop for a
  // tunnel that may still be up.
  if (!teardown) return teardown;
  if (previous.assignment)
    (void)vpn_api_request(core, "POST", "/api/vpn/session/stop", vpn_session_report(*previous.assignment));
  return teardown;
}

}  // namespace velmora::desktop::vpn
