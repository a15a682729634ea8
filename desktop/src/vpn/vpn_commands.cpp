// The VPN commands: each copies the VPN state under its lock (the preference commands hold it for
// their file access) and runs the flow outside it.
#include "desktop/src/vpn/vpn_commands.h"

#include "desktop/src/vpn/tunnel_client.h"
#include "desktop/src/vpn/vpn_connect.h"
#include "desktop/src/vpn/vpn_latency.h"
#include "desktop/src/vpn/vpn_nodes.h"
#include "desktop/src/vpn/vpn_preferences.h"
#include "desktop/src/vpn/vpn_session.h"

namespace velmora::desktop::vpn_commands {

namespace {

using vpn::VpnStatus;

// Binds each front-end command to a small body function. The public functions at the end
// instantiate the adapter with a body, a writer for its result and one argument kind for each body
// parameter; the bodies then call into the VPN flows. The argument kinds stand in the same order
// as the body's parameters, so a change to one list needs the same change in the other.
Result<VpnStatus> status_body(VpnClientState& client) { return vpn::fetch_vpn_status(client.vpn.get()); }

Result<VpnStatus> connect_body(const core::DesktopCore& core, VpnClientState& client,
                               const vpn::VpnConnectRequest& request) {
  auto outcome = vpn::connect_vpn(core, client.vpn.get(), request);
  // The error is built anew from its message alone.
  if (!outcome) return Error(outcome.error().message());
  return outcome;
}

Result<VpnStatus> disconnect_body(const core::DesktopCore& core, VpnClientState& client) {
  return vpn::disconnect_vpn(core, client.vpn.get());
}

// Needs only the core, since the node list comes from the backend and touches neither the tunnel
// service nor the VPN state.
Result<nlohmann::json> nodes_body(const core::DesktopCore& core) { return vpn::get_vpn_nodes(core); }

// An unreachable node is still a successful command: the result carries reachable false and the
// error text. The call blocks through five attempts of up to 5 seconds each, so a silent node can
// take about 25 seconds.
Result<vpn::VpnNodeLatency> latency_body(const std::string& url) { return vpn::measure_node_latency(url); }

Result<vpn::VpnPreferences> get_preferences_body(VpnClientState& client) {
  // An unreadable file shows up here as the defaults, not as a rejected command. Holding the
  // state's lock keeps this read from overlapping a write by set_preferences_body on the same
  // state.
  return client.vpn.with([](const VpnState& state) { return vpn::vpn_preferences_or_defaults(state.preferences_dir); });
}

Result<vpn::VpnPreferences> set_preferences_body(VpnClientState& client, const vpn::VpnPreferenceUpdate& update) {
  // The reply is the record as written, so the front end gets the trimmed node id and not the text
  // it sent.
  return client.vpn.with(
      [&](const VpnState& state) { return vpn::write_vpn_preferences(state.preferences_dir, update); });
}

}  // namespace

CommandResult get_vpn_status(const CommandArgs& args) {
  return command<status_body, reply::WrittenBy<vpn::serialize_vpn_status>, arg::State<VpnClientState>>(args);
}

CommandResult connect_vpn(const CommandArgs& args) {
  // Core, state and record fill connect_body's three parameters in that order; "request" is the
  // argument name the front end must use.
  return command<connect_body, reply::WrittenBy<vpn::serialize_vpn_status>, arg::Core, arg::State<VpnClientState>,
                 arg::Record<"request", vpn::read_vpn_connect_request>>(args);
}

CommandResult disconnect_vpn(const CommandArgs& args) {
  return command<disconnect_body, reply::WrittenBy<vpn::serialize_vpn_status>, arg::Core,
                 arg::State<VpnClientState>>(args);
}

CommandResult get_vpn_nodes(const CommandArgs& args) { return command<nodes_body, reply::Json, arg::Core>(args); }

CommandResult measure_vpn_node_latency(const CommandArgs& args) {
  return command<latency_body, reply::WrittenBy<vpn::serialize_vpn_node_latency>, arg::Text<"url">>(args);
}

CommandResult get_vpn_preferences(const CommandArgs& args) {
  return command<get_preferences_body, reply::WrittenBy<vpn::serialize_vpn_preferences>, arg::State<VpnClientState>>(
      args);
}

CommandResult set_vpn_preferences(const CommandArgs& args) {
  return command<set_preferences_body, reply::WrittenBy<vpn::serialize_vpn_preferences>, arg::State<VpnClientState>,
                 arg::Record<"request", vpn::read_vpn_preference_update>>(args);
}

}  // namespace velmora::desktop::vpn_commands
