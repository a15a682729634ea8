// Forwarding and NAT for the home tunnel's subnet: IPv4 forwarding through sysctl and one nft table
// ("velmora_nat") that masquerades 10.100.0.0/24. Fixed command lines; nothing comes from a request.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"

namespace velmora::private_server {

inline constexpr const char* kNatTable = "velmora_nat";
// The machine's own net.ipv4.ip_forward, recorded by the first enable and put back by disable.
inline constexpr const char* kForwardingRecordFile = "private-server-forwarding.txt";

// The nft script that (re)creates the table with its one masquerade rule.
std::string home_nat_ruleset(const std::string& interface_name);

// Forwarding on ("enable IP forwarding on WireGuard interface"), the value found first recorded in
// the shared folder unless a record is already there; then the table ("create Windows NAT"); the
// table is not attempted when forwarding fails.
Status enable_home_nat(const PrivateServerSettings& settings, const std::string& interface_name);
// Removes the table, then puts the recorded forwarding value back and drops the record; both always
// run, failures are dropped (a record that could not be put back stays for the next time).
void disable_home_nat(const PrivateServerSettings& settings);
// True when an enable's forwarding record is still there: a run that ended without disable or stop.
bool home_nat_left_behind();

// A tool run: "run <tool>" when it cannot start, "<tool> failed: <stderr>" on a non-zero exit.
Status run_network_tool(const std::string& program, const std::string& tool_name, const std::vector<std::string>& args,
                        std::optional<std::string> input = std::nullopt);

}  // namespace velmora::private_server
