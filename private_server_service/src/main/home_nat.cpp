// sysctl and nft as child processes, with the error texts of the service's NAT steps.
#include "private_server_service/src/main/home_nat.h"

#include "base/process_runner.h"
#include "base/utf8.h"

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

Status enable_home_nat(const PrivateServerSettings& settings, const std::string& interface_name) {
  Status forwarding = run_network_tool(settings.sysctl_program, "sysctl", {"-w", "net.ipv4.ip_forward=1"});
  if (!forwarding.ok()) return std::move(forwarding).error().context("enable IP forwarding on WireGuard interface");
  Status nat = run_network_tool(settings.nft_program, "nft", {"-f", "-"}, home_nat_ruleset(interface_name));
  if (!nat.ok()) return std::move(nat).error().context("create Windows NAT");
  return {};
}

void disable_home_nat(const PrivateServerSettings& settings) {
  (void)run_network_tool(settings.nft_program, "nft", {"delete", "table", "ip", kNatTable});
  (void)run_network_tool(settings.sysctl_program, "sysctl",
                         {"-w", std::string("net.ipv4.conf.") + kHomeTunnelName + ".forwarding=0"});
}

}  // namespace velmora::private_server
