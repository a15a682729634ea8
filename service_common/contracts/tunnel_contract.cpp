// The tunnel service API's records: one description each for the readers, one writer each.
#include "service_common/contracts/tunnel_contract.h"

namespace velmora::tunnel_contract {

// Builds the service's base URL and maps the three records to and from JSON. Each describe_json
// overload ties JSON keys to struct members for the reading side and is picked by pointer type
// alone; the pointer is unnamed and unused. The writers spell the same keys out again, so a key
// renamed or added on one side has to be changed on the other too, or the two ends stop agreeing.
std::string default_url() { return "http://127.0.0.1:" + std::to_string(kPort); }

JsonRecordSchema describe_json(const VpnAssignmentSummary*) {
  return json_record<VpnAssignmentSummary>("VpnAssignmentSummary", json_field("id", &VpnAssignmentSummary::id),
                                           json_field("nodeId", &VpnAssignmentSummary::nodeId),
                                           json_field("peerId", &VpnAssignmentSummary::peerId));
}

JsonRecordSchema describe_json(const ConnectRequest*) {
  return json_record<ConnectRequest>("ConnectRequest", json_field("assignment", &ConnectRequest::assignment),
                                     json_field("configText", &ConnectRequest::configText));
}

JsonRecordSchema describe_json(const VpnStatus*) {
  return json_record<VpnStatus>(
      "VpnStatus", json_field("state", &VpnStatus::state), json_field("connected", &VpnStatus::connected),
      json_field("reconnecting", &VpnStatus::reconnecting),
      json_field("killSwitchEnforced", &VpnStatus::killSwitchEnforced), json_field("message", &VpnStatus::message),
      json_field("connectedNodeId", &VpnStatus::connectedNodeId), json_field("assignment", &VpnStatus::assignment));
}

// Returns the writer, not its text, so that connect_request_json and vpn_status_json can nest it
// as an object; passed as text it would become a quoted string.
JsonObjectWriter assignment_summary_writer(const VpnAssignmentSummary& summary) {
  JsonObjectWriter writer;
  writer.field("id", summary.id).field("nodeId", summary.nodeId).field("peerId", summary.peerId);
  return writer;
}

std::string connect_request_json(const ConnectRequest& request) {
  JsonObjectWriter writer;
  writer.field("assignment", assignment_summary_writer(request.assignment)).field("configText", request.configText);
  return writer.str();
}

std::string vpn_status_json(const VpnStatus& status) {
  JsonObjectWriter writer;
  writer.field("state", status.state)
      .field("connected", status.connected)
      .field("reconnecting", status.reconnecting)
      .field("killSwitchEnforced", status.killSwitchEnforced)
      .field("message", status.message)
      .field("connectedNodeId", status.connectedNodeId);
  // The optional holds a struct that needs its own writer, so the empty case is spelled out here,
  // while connectedNodeId goes to field as it is.
  if (status.assignment) writer.field("assignment", assignment_summary_writer(*status.assignment));
  else writer.field("assignment", nullptr);
  return writer.str();
}

}  // namespace velmora::tunnel_contract
