// The pending-command poll. Every decision rests on the one status read at the start of the cycle.
#include "desktop/src/home_server/pending_command_poll.h"

#include "base/percent_encoding.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/home_server/home_server_backend.h"
#include "desktop/src/home_server/home_server_flows.h"

namespace velmora::desktop::home_server {

namespace {

// Sends one report of what the service lists under `member`; a service without that member sends none.
void send_report(const core::DesktopCore& core, const HomeServerInputs& inputs, const HomeServerStatus& status,
                 const char* service_path, const char* member, const char* backend_path) {
  auto listed = private_server_request(inputs.endpoint, "GET", service_path);
  // A failed request is reported as an empty list, such as {"devices": []}, while a successful
  // reply without the member ends at the check below.
  nlohmann::json value = listed.ok() ? std::move(listed).value()
                                     : nlohmann::json{{member, nlohmann::json::array()}};
  if (!value.is_object() || !value.contains(member)) return;
  nlohmann::json report{{member, value[member]}};
  if (status.publicKey) report["publicKey"] = *status.publicKey;
  auto sent = home_server_backend_request(core, "POST", backend_path, report);
  if (!sent.ok())
    (void)core::append_error_report("WARN", "home_server.report",
                                    std::string("Home server report failed: ") + backend_path, sent.error().message());
}

}  // namespace

std::string percent_encode_public_key(std::string_view public_key) { return percent_encode_query_value(public_key); }

void poll_home_server_commands(const core::DesktopCore& core, const HomeServerInputs& inputs) {
  // This read cannot fail: an unreachable service gives enabled as false and, where the key file
  // reads, its public key.
  const HomeServerStatus status = fetch_home_server_status(inputs.endpoint);

  std::string path = "/api/home-server/pending-command";
  // Encoding keeps the key one query value: "a+b=" becomes "a%2Bb%3D".
  if (status.publicKey) path += "?publicKey=" + percent_encode_public_key(*status.publicKey);
  auto reply = home_server_backend_request(core, "GET", path);
  if (!reply.ok()) return;
  auto command = read_pending_command_response(*reply);
  // An unreadable answer ends the cycle here, before the reports are sent.
  if (!command.ok()) return;

  // A server that is off gets no peers, scan or reports, but a pending command is still handled
  // below.
  if (status.enabled) {
    if (!command->peers.empty()) add_backend_peers(inputs.endpoint, command->peers);
    if (command->scanRequested) (void)private_server_request(inputs.endpoint, "POST", "/scan-now");
    send_report(core, inputs, status, "/local-devices", "devices", "/api/home-server/local-devices");
    send_report(core, inputs, status, "/peer-stats", "peers", "/api/home-server/connection-stats");
  }

  if (!command->pending) return;
  // A command the status already meets is ignored, so a repeated "enable" does not register a
  // running server again. An unreachable service counts as off, so "enable" is still tried; if the
  // public key request then fails, the flow ends there and its error is dropped.
  if (*command->pending == "disable" && status.enabled)
    (void)deactivate_home_server(core, inputs);
  else if (*command->pending == "enable" && !status.enabled)
    (void)activate_home_server(core, inputs, std::nullopt);
}

}  // namespace velmora::desktop::home_server
