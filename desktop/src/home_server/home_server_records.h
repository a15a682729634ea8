// The home server's records as the desktop program carries them: the service's status, a peer the
// backend lists and the backend's pending-command answer; strict readers and the status's front-end text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/result.h"
#include "service_common/contracts/home_server_contract.h"

namespace velmora::desktop::home_server {

// The service's status with what the desktop adds to it.
struct HomeServerStatus : home_server_contract::HomeServerStatus {
  // Not read from the service: why the service could not be used, and a backend registration that
  // failed while the server was turned on. Written only when set.
  std::optional<std::string> serviceProblem;
  std::optional<std::string> serviceError;
  std::optional<std::string> registrationWarning;
  bool operator==(const HomeServerStatus&) const = default;
};

struct PeerEntry {
  std::string publicKey;
  std::string wgIp;
  bool operator==(const PeerEntry&) const = default;
};

struct PendingCommandResponse {
  std::optional<std::string> pending;
  bool scanRequested = false;
  std::vector<PeerEntry> peers;
};

JsonRecordSchema describe_json(const PeerEntry*);
JsonRecordSchema describe_json(const PendingCommandResponse*);

// Each gives the whole record or one line of failure text (the error's message).
Result<HomeServerStatus> read_home_server_status(const nlohmann::json& value);
Result<PeerEntry> read_peer_entry(const nlohmann::json& value);
Result<std::vector<PeerEntry>> read_peer_entries(const nlohmann::json& value);
Result<PendingCommandResponse> read_pending_command_response(const nlohmann::json& value);

// Compact JSON, the service's six keys always present in field order, absent texts as null, then
// the desktop's own when set.
std::string write_home_server_status(const HomeServerStatus& status);

}  // namespace velmora::desktop::home_server
