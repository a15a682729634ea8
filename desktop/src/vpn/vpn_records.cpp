// The VPN records' readers and writers.
#include "desktop/src/vpn/vpn_records.h"

namespace velmora::desktop::vpn {

JsonRecordSchema describe_json(const VpnAssignmentSummary*) {
  return json_record<VpnAssignmentSummary>("VpnAssignmentSummary", json_field("id", &VpnAssignmentSummary::id),
                                           json_field("nodeId", &VpnAssignmentSummary::nodeId),
                                           json_field("peerId", &VpnAssignmentSummary::peerId));
}

JsonRecordSchema describe_json(const VpnStatus*) {
  return json_record<VpnStatus>(
      "VpnStatus", json_field("state", &VpnStatus::state), json_field("connected", &VpnStatus::connected),
      json_field("reconnecting", &VpnStatus::reconnecting),
      json_field("killSwitchEnforced", &VpnStatus::killSwitchEnforced), json_field("message", &VpnStatus::message),
      json_field("selectedNodeId", &VpnStatus::selectedNodeId),
      json_field("autoConnectOnLogin", &VpnStatus::autoConnectOnLogin).or_default(false),
      json_field("connectedNodeId", &VpnStatus::connectedNodeId), json_field("assignment", &VpnStatus::assignment));
}

JsonRecordSchema describe_json(const VpnConnectRequest*) {
  return json_record<VpnConnectRequest>("VpnConnectRequest",
                                        json_field("selectedNodeId", &VpnConnectRequest::selectedNodeId),
                                        json_field("latencyMs", &VpnConnectRequest::latencyMs),
                                        json_field("selectionMode", &VpnConnectRequest::selectionMode));
}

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

Result<VpnStatus> read_vpn_status(const nlohmann::json& value) { return from_json_value<VpnStatus>(value); }

Result<VpnConnectRequest> read_vpn_connect_request(const nlohmann::json& value) {
  return from_json_value<VpnConnectRequest>(value);
}

Result<VpnPreferenceUpdate> read_vpn_preference_update(const nlohmann::json& value) {
  return from_json_value<VpnPreferenceUpdate>(value);
}

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json assignment_json(const VpnAssignmentSummary& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = a.id;
  out["nodeId"] = a.nodeId;
  out["peerId"] = a.peerId;
  return out;
}

// Texts from outside may hold bytes that are not UTF-8; they are written replaced, never thrown.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string serialize_vpn_status(const VpnStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = s.state;
  out["connected"] = s.connected;
  out["reconnecting"] = s.reconnecting;
  out["killSwitchEnforced"] = s.killSwitchEnforced;
  out["message"] = s.message;
  out["selectedNodeId"] = text_or_null(s.selectedNodeId);
  out["autoConnectOnLogin"] = s.autoConnectOnLogin;
  out["connectedNodeId"] = text_or_null(s.connectedNodeId);
  out["assignment"] = s.assignment ? assignment_json(*s.assignment) : nlohmann::ordered_json(nullptr);
  if (s.serviceProblem) out["serviceProblem"] = *s.serviceProblem;
  if (s.serviceError) out["serviceError"] = *s.serviceError;
  return dump(out);
}

std::string serialize_vpn_node_latency(const VpnNodeLatency& l) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reachable"] = l.reachable;
  out["latencyMs"] = l.latencyMs ? nlohmann::ordered_json(*l.latencyMs) : nlohmann::ordered_json(nullptr);
  out["error"] = text_or_null(l.error);
  return dump(out);
}

std::string serialize_vpn_preferences(const VpnPreferences& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["autoConnectOnLogin"] = p.autoConnectOnLogin;
  out["selectedNodeId"] = text_or_null(p.selectedNodeId);
  return dump(out);
}

nlohmann::ordered_json serialize_connect_request(const ConnectRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["assignment"] = assignment_json(request.assignment);
  out["configText"] = request.configText;
  return out;
}

nlohmann::json vpn_session_report(const VpnAssignmentSummary& a) {
  return nlohmann::json{{"assignmentId", a.id}, {"nodeId", a.nodeId}, {"peerId", a.peerId}};
}

std::string json_string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace velmora::desktop::vpn
