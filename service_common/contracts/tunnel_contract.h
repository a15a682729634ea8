// The tunnel service's loopback API as both sides of the socket know it: where it listens, the
// token's header and file, and the records that cross it. The service and the desktop link this
// one copy, so a change to the API is made once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/json_write.h"

namespace velmora::tunnel_contract {

inline constexpr uint16_t kPort = 48739;
// Lower case: the service compares header names that way.
inline constexpr const char* kTokenHeader = "x-velmora-pelgrun-token";
// In the services' shared data folder.
inline constexpr const char* kTokenFile = "pelgrun-token";

// "http://127.0.0.1:48739".
std::string default_url();

struct VpnAssignmentSummary {
  std::string id;
  std::string nodeId;
  std::string peerId;
  bool operator==(const VpnAssignmentSummary&) const = default;
};
JsonRecordSchema describe_json(const VpnAssignmentSummary*);

// The body of POST /connect.
struct ConnectRequest {
  VpnAssignmentSummary assignment;
  std::string configText;
};
JsonRecordSchema describe_json(const ConnectRequest*);

// What every route answers.
struct VpnStatus {
  std::string state;
  bool connected = false;
  bool reconnecting = false;
  bool killSwitchEnforced = false;
  std::string message;
  std::optional<std::string> connectedNodeId;
  std::optional<VpnAssignmentSummary> assignment;
};
JsonRecordSchema describe_json(const VpnStatus*);

// Compact JSON in declared field order, every key written (null included).
JsonObjectWriter assignment_summary_writer(const VpnAssignmentSummary& summary);
std::string connect_request_json(const ConnectRequest& request);
std::string vpn_status_json(const VpnStatus& status);

}  // namespace velmora::tunnel_contract
