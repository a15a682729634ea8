// Status mapping and the protected assignment file "pelgrun-assignment.dpapi".
#include "tunnel_service/src/vpn_status.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/json_write.h"
#include "platform/data_protection.h"
#include "service_common/src/shared_folder.h"

namespace velmora::tunnel {

// Turns a tunnel service state and the stored assignment into the status record, and keeps that
// assignment on disk in protected form. Storing goes from record to JSON to protected blob to
// atomic write; reading goes back the same way, so both sides need the same key file. The status
// readers all end in map_tunnel_status and differ in where the state comes from: a direct query,
// the cache, or the cache only while it is fresh.
JsonRecordSchema describe_json(const StoredVpnAssignment*) {
  return json_record<StoredVpnAssignment>("StoredVpnAssignment",
                                          json_field("assignment", &StoredVpnAssignment::assignment),
                                          json_field("configPath", &StoredVpnAssignment::configPath));
}

// The field names must stay equal to those in describe_json, because read_stored_assignment parses
// this text back through that schema.
std::string stored_assignment_json(const StoredVpnAssignment& stored) {
  JsonObjectWriter writer;
  writer.field("assignment", tunnel_contract::assignment_summary_writer(stored.assignment)).field("configPath", stored.configPath);
  return writer.str();
}

VpnStatus map_tunnel_status(service::TunnelServiceState state, const std::optional<StoredVpnAssignment>& stored) {
  using service::TunnelServiceState;
  VpnStatus status;
  if (state == TunnelServiceState::Running) {
    status.state = "connected";
    status.connected = true;
    status.message = "Pelgrun is connected.";
  } else if (state == TunnelServiceState::StartPending || state == TunnelServiceState::StopPending) {
    status.state = "reconnecting";
    status.reconnecting = true;
    status.message = "Pelgrun is reconnecting.";
  } else {
    // Any state other than the three handled above lands here. With an assignment stored the
    // answer is "disconnected", without one it is "idle"; the message is the same for both.
    status.state = stored ? "disconnected" : "idle";
    status.message = "Pelgrun is off.";
  }
  // Filled in whatever the state, so a tunnel that is off still reports its stored node. A set
  // connectedNodeId therefore does not imply that connected is true.
  if (stored) {
    status.connectedNodeId = stored->assignment.nodeId;
    status.assignment = stored->assignment;
  }
  return status;
}

std::optional<StoredVpnAssignment> read_stored_assignment(const std::filesystem::path& key_file) {
  Result<std::string> blob = service::read_shared_file(assignment_file_path());
  if (!blob.ok()) return std::nullopt;
  Result<std::string> plain = platform::unprotect_data(*blob, key_file);
  if (!plain.ok()) return std::nullopt;
  Result<StoredVpnAssignment> stored = from_json_text<StoredVpnAssignment>(*plain);
  if (!stored.ok()) return std::nullopt;
  return std::move(stored).value();
}

VpnStatus read_tunnel_status(const TunnelSettings& settings) {
  std::optional<StoredVpnAssignment> stored = read_stored_assignment(settings.data_protection_key_file);
  return map_tunnel_status(service::query_tunnel_service_state(settings.sc, kTunnelServiceName), stored);
}

VpnStatus read_tunnel_status(const TunnelSettings& settings, TunnelStateCache& states) {
  std::optional<StoredVpnAssignment> stored = read_stored_assignment(settings.data_protection_key_file);
  return map_tunnel_status(states.get(settings), stored);
}

std::optional<VpnStatus> read_fresh_tunnel_status(const TunnelSettings& settings, TunnelStateCache& states) {
  std::optional<service::TunnelServiceState> state = states.fresh();
  // Leaving here skips opening the assignment file. When the state is fresh, the assignment is
  // still read from disk, as only the state is cached.
  if (!state) return std::nullopt;
  return map_tunnel_status(*state, read_stored_assignment(settings.data_protection_key_file));
}

Status store_vpn_assignment(const StoredVpnAssignment& stored, const std::filesystem::path& key_file) {
  std::filesystem::path path = assignment_file_path();
  Status folder = service::ensure_shared_folder(path.parent_path());
  if (!folder.ok()) return std::move(folder).error().context("create Pelgrun data directory");
  std::string json = stored_assignment_json(stored);
  // Protecting comes before the write, so a failure here leaves an earlier assignment file as it
  // was.
  Result<std::string> blob = platform::protect_data(json, key_file);
  if (!blob.ok()) return std::move(blob).error().context("encrypt Pelgrun assignment");
  // Mode 0600 means read and write for the owner alone.
  Status written = service::write_shared_file_atomic(path, *blob, 0600);
  if (!written.ok()) return std::move(written).error().context("write Pelgrun assignment");
  return {};
}

}  // namespace velmora::tunnel
