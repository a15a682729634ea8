// Forwarding and NAT for the home tunnel's subnet: IPv4 forwarding through sysctl and one nft table
// ("velmora_nat") that masquerades 10.100.0.0/24. Fixed command lines; nothing comes from a request.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"

namespace velmora::private_server {

inline constexpr const char* kNatTable = "velmora_nat";

// The nft script that (re)creates the table with its one masquerade rule.
std::string home_nat_ruleset(const std::string& interface_name);

// Forwarding on ("enable IP forwarding on WireGuard interface"), then the table ("create Windows
// NAT"); the table is not attempted when forwarding fails.
Status enable_home_nat(const PrivateServerSettings& settings, const std::string& interface_name);
// Removes the table, then turns forwarding off on the tunnel interface; both always run, failures
// are dropped.
void disable_home_nat(const PrivateServerSettings& settings);

// A tool run: "run <tool>" when it cannot start, "<tool> failed: <stderr>" on a non-zero exit.
Status run_network_tool(const std::string& program, const std::string& tool_name, const std::vector<std::string>& args,
                        std::optional<std::string> input = std::nullopt);

}  // namespace velmora::private_server
