// The VPN records' readers and writers.
#include "desktop/src/vpn/vpn_records.h"

#include "base/json_write.h"

namespace velmora::desktop::vpn {

// Converts the VPN records to and from JSON. The describe_json overloads list each record's keys
// and members for the generic JSON reader; their pointer parameter only selects the overload. The
// read functions apply that reader to parsed values, and the serialize functions write results as
// text in a fixed key order. The last two helpers serve the backend's loosely checked replies and
// its session routes.
JsonRecordSchema describe_json(const VpnConnectRequest*) {
  return json_record<VpnConnectRequest>("VpnConnectRequest",
                                        json_field("selectedNodeId", &VpnConnectRequest::selectedNodeId),
                                        json_field("latencyMs", &VpnConnectRequest::latencyMs),
                                        json_field("selectionMode", &VpnConnectRequest::selectionMode));
}

// Describes the preferences file as well, so a renamed key would no longer match files already
// saved.
JsonRecordSchema describe_json(const VpnPreferences*) {
  return json_record<VpnPreferences>("VpnPreferences",
                                     json_field("autoConnectOnLogin", &VpnPreferences::autoConnectOnLogin),
                                     json_field("selectedNodeId", &VpnPreferences::selectedNodeId));
}

JsonRecordSchema describe_json(const VpnPreferenceUpdate*) {
  return json_record<VpnPreferenceUpdate>("VpnPreferenceUpdate",
                                          json_field("autoConnectOnLogin", &VpnPreferenceUpdate::autoConnectOnLogin),
                                          json_field("selectedNodeId", &VpnPreferenceUpdate::selectedNodeId));
}

Result<VpnStatus> read_vpn_status(const nlohmann::json& value) {
  VpnStatus status;
  // Only the part inherited from the service's contract is assigned; selectedNodeId and
  // autoConnectOnLogin are left for the caller to fill. A read failure returns from here with its
  // error.
  static_cast<tunnel_contract::VpnStatus&>(status) = VEL_TRY(from_json_value<tunnel_contract::VpnStatus>(value));
  return status;
}

Result<VpnConnectRequest> read_vpn_connect_request(const nlohmann::json& value) {
  return from_json_value<VpnConnectRequest>(value);
}

Result<VpnPreferenceUpdate> read_vpn_preference_update(const nlohmann::json& value) {
  return from_json_value<VpnPreferenceUpdate>(value);
}

namespace {

// ordered_json keeps keys in the order they were added, where plain nlohmann::json would sort
// them.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Texts from outside may hold bytes that are not UTF-8; they are written replaced, never thrown.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string serialize_vpn_status(const VpnStatus& s) {
  JsonObjectWriter out;
  // The order of these calls is the order of the keys in the output.
  out.field("state", s.state)
      .field("connected", s.connected)
      .field("reconnecting", s.reconnecting)
      .field("killSwitchEnforced", s.killSwitchEnforced)
      .field("message", s.message)
      .field("selectedNodeId", s.selectedNodeId)
      .field("autoConnectOnLogin", s.autoConnectOnLogin)
      .field("connectedNodeId", s.connectedNodeId);
  // The "assignment" key is written in both cases, with null when there is none.
  if (s.assignment) out.field("assignment", tunnel_contract::assignment_summary_writer(*s.assignment));
  else out.field("assignment", nullptr);
  // These two keys are left out when unset, so a status without a service problem does not carry
  // them at all.
  if (s.serviceProblem) out.field("serviceProblem", *s.serviceProblem);
  if (s.serviceError) out.field("serviceError", *s.serviceError);
  return out.str();
}

std::string serialize_vpn_node_latency(const VpnNodeLatency& l) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reachable"] = l.reachable;
  // A node whose last attempt got status 503 and none a 2xx gives
  // {"reachable":false,"latencyMs":null,"error":"http_503"}.
  out["latencyMs"] = l.latencyMs ? nlohmann::ordered_json(*l.latencyMs) : nlohmann::ordered_json(nullptr);
  out["error"] = text_or_null(l.error);
  return dump(out);
}

// This is the compact one-line form for the command's reply; the file on disk gets its text from
// vpn_preferences_file_text.
std::string serialize_vpn_preferences(const VpnPreferences& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["autoConnectOnLogin"] = p.autoConnectOnLogin;
  out["selectedNodeId"] = text_or_null(p.selectedNodeId);
  return dump(out);
}

nlohmann::json vpn_session_report(const VpnAssignmentSummary& a) {
  // The assignment's id is renamed to assignmentId here, while the other two keep their names.
  return nlohmann::json{{"assignmentId", a.id}, {"nodeId", a.nodeId}, {"peerId", a.peerId}};
}

std::string json_string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  // A missing key, a number and an empty string all look the same to the caller.
  // choose_fastest_node relies on this to skip incomplete nodes with one empty() test per field.
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace velmora::desktop::vpn
