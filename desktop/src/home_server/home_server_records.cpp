// Readers and the front-end writer of the home server's records, on the shared strict record reader.
#include "desktop/src/home_server/home_server_records.h"

#include "base/json_write.h"

namespace velmora::desktop::home_server {

// Turns JSON replies into the home server's typed records and writes the status back as text for
// the front end. The describe_json overloads give the shared reader each record's schema; their
// pointer argument is unnamed and only picks the overload. read_record runs that reader for the
// read functions and shortens its errors, and the status reader fills the contract part alone,
// leaving the desktop's own texts for later code to set.
JsonRecordSchema describe_json(const PeerEntry*) {
  return json_record<PeerEntry>("PeerEntry", json_field("publicKey", &PeerEntry::publicKey),
                                json_field("wgIp", &PeerEntry::wgIp));
}

JsonRecordSchema describe_json(const PendingCommandResponse*) {
  return json_record<PendingCommandResponse>(
      "PendingCommandResponse", json_field("pending", &PendingCommandResponse::pending),
      json_field("scanRequested", &PendingCommandResponse::scanRequested).or_default(false),
      json_field("peers", &PendingCommandResponse::peers));
}

namespace {

// Keeps only the reader's line: callers pass it on as the failure text unchanged.
template <class T>
Result<T> read_record(const nlohmann::json& value) {
  auto read = from_json_value<T>(value);
  if (!read.ok()) return Error(read.error().message());
  return read;
}

}  // namespace

Result<HomeServerStatus> read_home_server_status(const nlohmann::json& value) {
  HomeServerStatus status;
  // The cast assigns the base part only, so serviceProblem, serviceError and registrationWarning
  // stay unset after a read.
  static_cast<home_server_contract::HomeServerStatus&>(status) =
      VEL_TRY(read_record<home_server_contract::HomeServerStatus>(value));
  return status;
}

Result<PeerEntry> read_peer_entry(const nlohmann::json& value) { return read_record<PeerEntry>(value); }

Result<std::vector<PeerEntry>> read_peer_entries(const nlohmann::json& value) {
  if (!value.is_array()) {
    // The same wrong-type text the record reader gives a list field.
    auto as_field = read_record<PendingCommandResponse>(nlohmann::json::object({{"peers", value}}));
    if (!as_field.ok()) return std::move(as_field).error();
  }
  std::vector<PeerEntry> peers;
  for (const auto& element : value) {
    auto peer = read_peer_entry(element);
    // The first bad element ends the read, so callers get all the peers or none.
    if (!peer.ok()) return std::move(peer).error();
    peers.push_back(std::move(peer).value());
  }
  return peers;
}

Result<PendingCommandResponse> read_pending_command_response(const nlohmann::json& value) {
  return read_record<PendingCommandResponse>(value);
}

std::string write_home_server_status(const HomeServerStatus& status) {
  // The contract's writer puts in the service's keys first and stays open, so the desktop's fields
  // land in the same object.
  JsonObjectWriter out = home_server_contract::home_server_status_writer(status);
  if (status.serviceProblem) out.field("serviceProblem", *status.serviceProblem);
  if (status.serviceError) out.field("serviceError", *status.serviceError);
  if (status.registrationWarning) out.field("registrationWarning", *status.registrationWarning);
  return out.str();
}

}  // namespace velmora::desktop::home_server
