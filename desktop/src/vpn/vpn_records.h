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
#include "service_common/contracts/tunnel_contract.h"

namespace velmora::desktop::vpn {

using tunnel_contract::ConnectRequest;
using tunnel_contract::VpnAssignmentSummary;

// The tunnel service's status with what the front end shows beside it: the user's preferences,
// which the client fills in, never the service.
struct VpnStatus : tunnel_contract::VpnStatus {
  std::optional<std::string> selectedNodeId;
  bool autoConnectOnLogin = false;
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

JsonRecordSchema describe_json(const VpnConnectRequest*);
JsonRecordSchema describe_json(const VpnPreferences*);
JsonRecordSchema describe_json(const VpnPreferenceUpdate*);

// The readers of parsed values; failures carry the JSON reader's text. The status is read in
// the service's form; the preference fields stay unset.
Result<VpnStatus> read_vpn_status(const nlohmann::json& value);
Result<VpnConnectRequest> read_vpn_connect_request(const nlohmann::json& value);
Result<VpnPreferenceUpdate> read_vpn_preference_update(const nlohmann::json& value);

// Compact JSON in field order, every key present, null for no value.
std::string serialize_vpn_status(const VpnStatus& status);
std::string serialize_vpn_node_latency(const VpnNodeLatency& latency);
std::string serialize_vpn_preferences(const VpnPreferences& preferences);

// The body of the backend's session start, report and stop routes.
nlohmann::json vpn_session_report(const VpnAssignmentSummary& assignment);

// The string under `key` of an object, else an empty text; never fails.
std::string json_string_field(const nlohmann::json& value, std::string_view key);

}  // namespace velmora::desktop::vpn
