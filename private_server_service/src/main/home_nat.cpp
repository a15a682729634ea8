// sysctl and nft as child processes, with the error texts of the service's NAT steps.
#include "private_server_service/src/main/home_nat.h"

#include "base/files.h"
#include "base/process_runner.h"
#include "base/utf8.h"
#include "private_server_service/src/main/server_status.h"
#include "service_common/src/service_text.h"
#include "service_common/src/shared_folder.h"

namespace velmora::private_server {

std::string home_nat_ruleset(const std::string& interface_name) {
  // Declaring the table before deleting it makes the delete succeed when it is new, so the
  // script replaces an earlier table in one transaction.
  return std::string("table ip ") + kNatTable + "\ndelete table ip " + kNatTable + "\ntable ip " + kNatTable +
         " {\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n"
         "    ip saddr " + kHomeSubnet + " oifname != \"" + interface_name + "\" masquerade\n  }\n}\n";
}

Status run_network_tool(const std::string& program, const std::string& tool_name, const std::vector<std::string>& args,
                        std::optional<std::string> input) {
  ProcessRequest request;
  request.program = program;
  request.args = args;
  request.stdin_bytes = std::move(input);
  Result<ProcessOutput> ran = process_runner().run(request);
  if (!ran.ok()) return std::move(ran).error().context("run " + tool_name);
  if (!ran->success()) return Error(tool_name + " failed: " + to_lossy_utf8(ran->stderr_bytes));
  return {};
}

namespace {

constexpr const char* kForwardingKey = "net.ipv4.ip_forward";

std::filesystem::path forwarding_record_path() { return private_server_data_dir() / kForwardingRecordFile; }

// The recorded value, when there is one and it is a plain number.
std::optional<std::string> recorded_forwarding() {
  std::optional<std::string> value = read_small_text(forwarding_record_path());
  if (!value || value->empty() || value->size() > 3 || value->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return value;
}

Status record_forwarding(const PrivateServerSettings& settings) {
  // An earlier enable's record holds the machine's own value; ours would be "1".
  if (recorded_forwarding()) return {};
  Result<std::string> found = read_file_bytes(settings.ip_forward_file);
  if (!found.ok()) return std::move(found).error().context("read IP forwarding");
  std::string value(service::trim_white_space(*found));
  if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos)
    return Error("unexpected IP forwarding value").context("read IP forwarding");
  Status written = service::ensure_shared_folder(private_server_data_dir());
  if (written.ok()) written = service::write_shared_file_atomic(forwarding_record_path(), value + "\n", 0600);
  if (!written.ok()) return std::move(written).error().context("record IP forwarding");
  return {};
}

}  // namespace

Status enable_home_nat(const PrivateServerSettings& settings, const std::string& interface_name) {
  Status forwarding = record_forwarding(settings);
  if (forwarding.ok())
    forwarding = run_network_tool(settings.sysctl_program, "sysctl", {"-w", std::string(kForwardingKey) + "=1"});
  if (!forwarding.ok()) return std::move(forwarding).error().context("enable IP forwarding on WireGuard interface");
  Status nat = run_network_tool(settings.nft_program, "nft", {"-f", "-"}, home_nat_ruleset(interface_name));
  if (!nat.ok()) return std::move(nat).error().context("create Windows NAT");
  return {};
}

void disable_home_nat(const PrivateServerSettings& settings) {
  (void)run_network_tool(settings.nft_program, "nft", {"delete", "table", "ip", kNatTable});
  std::optional<std::string> found = recorded_forwarding();
  if (!found) return;
  // The record goes only once the value is back, so a failed put-back is tried again next time.
  if (run_network_tool(settings.sysctl_program, "sysctl", {"-w", std::string(kForwardingKey) + "=" + *found}).ok()) {
    std::error_code ec;
    std::filesystem::remove(forwarding_record_path(), ec);
  }
}

bool home_nat_left_behind() {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(forwarding_record_path(), ec));
}

}  // namespace velmora::private_server
