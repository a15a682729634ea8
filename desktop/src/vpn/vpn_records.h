// The VPN client's records and their JSON forms: what crosses the front end, the tunnel service's
// loopback API and the backend's provisioning reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/result.h"

namespace velmora::desktop::vpn {

struct VpnAssignmentSummary {
  std::string id;
  std::string nodeId;
  std::string peerId;
  bool operator==(const VpnAssignmentSummary&) const = default;
};

struct ConnectRequest {
  VpnAssignmentSummary assignment;
  std::string configText;
};

struct VpnStatus {
  std::string state;
  bool connected = false;
  bool reconnecting = false;
  bool killSwitchEnforced = false;
  std::string message;
  std::optional<std::string> selectedNodeId;
  bool autoConnectOnLogin = false;
  std::optional<std::string> connectedNodeId;
  std::optional<VpnAssignmentSummary> assignment;
  // Set only on the unavailable status: why the service could not be used (see local_service_problem).
  std::optional<std::string> serviceProblem;
  std::optional<std::string> serviceError;
};

struct VpnNodeLatency {
  bool reachable = false;
  std::optional<uint64_t> latencyMs;
  std::optional<std::string> error;
};

struct VpnConnectRequest {
  std::optional<std::string> selectedNodeId;
  std::optional<uint64_t> latencyMs;
  std::optional<std::string> selectionMode;
};

struct VpnPreferences {
  bool autoConnectOnLogin = false;
  std::optional<std::string> selectedNodeId;
};

struct VpnPreferenceUpdate {
  bool autoConnectOnLogin = false;
  std::optional<std::string> selectedNodeId;
};

JsonRecordSchema describe_json(const VpnAssignmentSummary*);
JsonRecordSchema describe_json(const VpnStatus*);
JsonRecordSchema describe_json(const VpnConnectRequest*);
JsonRecordSchema describe_json(const VpnPreferences*);
JsonRecordSchema describe_json(const VpnPreferenceUpdate*);

// The readers of parsed values; failures carry the JSON reader's text.
Result<VpnStatus> read_vpn_status(const nlohmann::json& value);
Result<VpnConnectRequest> read_vpn_connect_request(const nlohmann::json& value);
Result<VpnPreferenceUpdate> read_vpn_preference_update(const nlohmann::json& value);

// Compact JSON in field order, every key present, null for no value.
std::string serialize_vpn_status(const VpnStatus& status);
std::string serialize_vpn_node_latency(const VpnNodeLatency& latency);
std::string serialize_vpn_preferences(const VpnPreferences& preferences);
// {"assignment": {"id", "nodeId", "peerId"}, "configText"} in that order.
nlohmann::ordered_json serialize_connect_request(const ConnectRequest& request);

// The body of the backend's session start, report and stop routes.
nlohmann::json vpn_session_report(const VpnAssignmentSummary& assignment);

// The string under `key` of an object, else an empty text; never fails.
std::string json_string_field(const nlohmann::json& value, std::string_view key);

}  // namespace velmora::desktop::vpn
