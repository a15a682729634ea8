// The tunnel service's routes on the loopback client: status read, connect request and disconnect.
#include "desktop/src/vpn/tunnel_client.h"

#include "desktop/src/command/loopback_client.h"
#include "desktop/src/command/service_access.h"
#include "desktop/src/vpn/vpn_preferences.h"

namespace velmora::desktop::vpn {

namespace {

// Talks to the local tunnel service and turns its replies into the VPN status shown to the user.
// Every route goes through tunnel_service_request, which adds the token and time-out settings and
// parses the reply. The status read and the disconnect then overlay the locally stored
// preferences. They differ on failure: the status read always yields a status, while the
// disconnect returns the error.
constexpr std::chrono::seconds kRequestTimeout{30};
// Connecting gets twice the usual wait.
constexpr std::chrono::seconds kConnectTimeout{60};

LoopbackApi tunnel_service_api(const VpnState& vpn) {
  return {.base_url = vpn.tunnel_service_url,
          .shared_data_dir = vpn.shared_data_dir,
          .token_file = tunnel_contract::kTokenFile,
          .token_header = tunnel_contract::kTokenHeader,
          .unavailable_text = kSettingUpText,
          .unreached_is_unavailable = true,
          .failed_text = "Morvek request failed",
          .whole_failure_text = true,
          .listener_owner = vpn.service_owner};
}

// The node and auto-connect choices come from the preferences file and overwrite whatever the
// service reported.
VpnStatus with_preferences(VpnStatus status, const VpnPreferences& preferences) {
  status.selectedNodeId = preferences.selectedNodeId;
  status.autoConnectOnLogin = preferences.autoConnectOnLogin;
  return status;
}

}  // namespace

Result<std::string> read_pelgrun_token(const std::filesystem::path& shared_data_dir) {
  return read_loopback_token(shared_data_dir, tunnel_contract::kTokenFile, kSettingUpText);
}

// The path must match exactly: "/connect" gives 60 s, while "/disconnect" and "/status" give 30 s.
std::chrono::milliseconds tunnel_request_timeout(std::string_view path) {
  return path == "/connect" ? kConnectTimeout : kRequestTimeout;
}

Result<VpnStatus> tunnel_service_request(const VpnState& vpn, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body) {
  auto json = loopback_request(tunnel_service_api(vpn), method, path, body, tunnel_request_timeout(path));
  if (!json) return std::move(json).error();
  auto status = read_vpn_status(*json);
  // Reduces a parse error to its message, unlike a transport error, which is passed on whole.
  if (!status) return Error(status.error().message());
  return status;
}

VpnStatus fetch_vpn_status(const VpnState& vpn) {
  const VpnPreferences preferences = vpn_preferences_or_defaults(vpn.preferences_dir);
  auto status = tunnel_service_request(vpn, "GET", "/status", std::nullopt);
  if (status) return with_preferences(std::move(status).value(), preferences);
  // No answer becomes a status of its own, so the front end can show a state and a reason instead
  // of an error. The preferences are still filled in.
  VpnStatus unavailable;
  unavailable.state = "service_unavailable";
  unavailable.message = kSettingUpText;
  auto problem =
      local_service_problem(vpn.shared_data_dir / tunnel_contract::kTokenFile, status.error(), kSettingUpText);
  unavailable.serviceProblem = std::move(problem.kind);
  unavailable.serviceError = std::move(problem.detail);
  return with_preferences(std::move(unavailable), preferences);
}

Result<VpnStatus> request_tunnel_disconnect(const VpnState& vpn) {
  const VpnPreferences preferences = vpn_preferences_or_defaults(vpn.preferences_dir);
  // The route takes no parameters, so an empty JSON object is sent as the body.
  auto status = tunnel_service_request(vpn, "POST", "/disconnect", std::string("{}"));
  if (!status) return std::move(status).error();
  return with_preferences(std::move(status).value(), preferences);
}

// Takes its own copy of the state, so it does not depend on the caller's object during shutdown.
// The result is dropped because a failed disconnect must not stop the quit.
void disconnect_vpn_on_quit(VpnState vpn) { (void)request_tunnel_disconnect(vpn); }

}  // namespace velmora::desktop::vpn
