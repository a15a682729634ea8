// The connect flow shared by the connect command and the auto-connect task.
#include "desktop/src/vpn/vpn_connect.h"

#include <mutex>

#include "base/utf8.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/vpn/tunnel_client.h"
#include "desktop/src/vpn/vpn_backend.h"
#include "desktop/src/vpn/vpn_preferences.h"

namespace velmora::desktop::vpn {

// Connects in three steps that depend on each other: the backend assigns a node and a WireGuard
// config, the tunnel service connects with them, and the backend is told that the session started.
// A failure in the first two steps ends the flow with that error; a failure in the third also
// takes the tunnel down again. connect_vpn wraps the steps with the connect gate and the log.
nlohmann::json vpn_provision_request(const VpnConnectRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  body["fullTunnel"] = true;
  body["latencyMs"] = request.latencyMs ? nlohmann::json(*request.latencyMs) : nlohmann::json(nullptr);
  body["platform"] = "desktop";
  // Trimming only decides whether there is an id: a blank one is sent as null, while " n1 " goes
  // out with its spaces.
  const bool has_node =
      request.selectedNodeId && !trim_unicode_whitespace(*request.selectedNodeId).empty();
  body["selectedNodeId"] = has_node ? nlohmann::json(*request.selectedNodeId) : nlohmann::json(nullptr);
  body["selectionMode"] = request.selectionMode.value_or("auto");
  return body;
}

Result<VpnStatus> request_tunnel_connect(const VpnState& vpn, const ConnectRequest& request) {
  const VpnPreferences preferences = vpn_preferences_or_defaults(vpn.preferences_dir);
  auto status = tunnel_service_request(vpn, "POST", "/connect", tunnel_contract::connect_request_json(request));
  if (!status) return std::move(status).error();
  // The service's reply does not carry the user's choices, so they are filled in from the
  // preferences read before the request.
  status->selectedNodeId = preferences.selectedNodeId;
  status->autoConnectOnLogin = preferences.autoConnectOnLogin;
  return status;
}

Result<VpnStatus> provision_and_connect(const core::DesktopCore& core, const VpnState& vpn,
                                        const VpnConnectRequest& request) {
  auto reply = vpn_api_request(core, "POST", "/api/vpn/provision", vpn_provision_request(request));
  if (!reply) return std::move(reply).error();

  // assignment and config point into reply and are not copies, so reply must stay alive and
  // unchanged until the connect request has been built.
  const nlohmann::json* assignment = nullptr;
  if (reply->is_object()) {
    auto data = reply->find("data");
    if (data != reply->end() && data->is_object()) {
      auto found = data->find("assignment");
      if (found != data->end()) assignment = &*found;
    }
  }
  // Only a missing key stops here. An "assignment" of null passes this check and fails at the next
  // one, with the config message.
  if (!assignment) return Error("VPN provisioning response did not include an assignment.");
  const nlohmann::json* config = nullptr;
  if (assignment->is_object()) {
    auto found = assignment->find("configText");
    if (found != assignment->end() && found->is_string()) config = &*found;
  }
  if (!config) return Error("VPN provisioning response did not include a WireGuard config.");

  // Ids that are missing or not strings become empty texts; they do not stop the connect.
  const VpnAssignmentSummary summary{json_string_field(*assignment, "id"), json_string_field(*assignment, "nodeId"),
                                     json_string_field(*assignment, "peerId")};
  auto connected = request_tunnel_connect(vpn, ConnectRequest{summary, config->get<std::string>()});
  if (!connected) return std::move(connected).error();

  // The retries run while the caller holds the connect gate, so another connect can wait behind up
  // to 12 seconds of pauses plus the requests.
  auto started = vpn_api_request_with_retry(core, "POST", "/api/vpn/session/start", vpn_session_report(summary), 5);
  if (!started) {
    (void)request_tunnel_disconnect(vpn);
    // The disconnect's outcome was dropped so that the caller sees why the session failed to
    // start.
    return std::move(started).error();
  }
  return connected;
}

Result<VpnStatus> connect_vpn(const core::DesktopCore& core, const VpnState& vpn, const VpnConnectRequest& request) {
  (void)core::append_error_report("INFO", "vpn.connect", "Starting Pelgrun connection");
  // The lambda's scope releases the gate before the failure is logged.
  Result<VpnStatus> outcome = [&] {
    std::lock_guard gate(*vpn.connect_gate);
    return provision_and_connect(core, vpn, request);
  }();
  if (!outcome) (void)core::append_error_report("ERROR", "vpn.connect", outcome.error().message());
  return outcome;
}

}  // namespace velmora::desktop::vpn
