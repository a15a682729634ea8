// The tunnel service's view of the VPN: the status record every action answers, and the stored
// assignment of the installed tunnel, kept protected in the shared data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/result.h"
#include "service_common/contracts/tunnel_contract.h"
#include "service_common/src/sc_runner.h"
#include "service_common/src/service_state_cache.h"
#include "tunnel_service/src/tunnel_settings.h"

namespace velmora::tunnel {

// The API's records, as its contract describes them.
using tunnel_contract::ConnectRequest;
using tunnel_contract::VpnAssignmentSummary;
using tunnel_contract::VpnStatus;

struct StoredVpnAssignment {
  VpnAssignmentSummary assignment;
  std::string configPath;
};
JsonRecordSchema describe_json(const StoredVpnAssignment*);

// Compact JSON in declared field order.
std::string stored_assignment_json(const StoredVpnAssignment& stored);

// The status for a tunnel state and what is stored.
VpnStatus map_tunnel_status(service::TunnelServiceState state, const std::optional<StoredVpnAssignment>& stored);

// The stored assignment, opened with `key_file`; any failure (missing, unreadable, not ours, not
// a record) reads as none.
std::optional<StoredVpnAssignment> read_stored_assignment(const std::filesystem::path& key_file);

// The tunnel service's state as /status reads it (the shared cache, for the VPN's tunnel).
class TunnelStateCache : public service::ServiceStateCache {
 public:
  using ServiceStateCache::ServiceStateCache;
  using ServiceStateCache::get;
  service::TunnelServiceState get(const TunnelSettings& settings) { return get(settings.sc, kTunnelServiceName); }
};

// Never fails. The first form queries the service manager; the second reads the state through
// the cache.
VpnStatus read_tunnel_status(const TunnelSettings& settings);
VpnStatus read_tunnel_status(const TunnelSettings& settings, TunnelStateCache& states);
// The status while the cache's state is fresh (no child process, no wait); none otherwise.
std::optional<VpnStatus> read_fresh_tunnel_status(const TunnelSettings& settings, TunnelStateCache& states);

Status store_vpn_assignment(const StoredVpnAssignment& stored, const std::filesystem::path& key_file);

}  // namespace velmora::tunnel
