// libvelmora_wgtunnel.so: runs one WireGuard tunnel from a protected configuration file. The
// interface comes from the kernel's WireGuard or, where that is missing, from wireguard-go; `wg
// setconf` reads the keys on standard input; `ip` sets addresses and routes; `DNS` goes to the
// system's resolver manager (resolvectl, else resolvconf) for the interface. The call blocks until
// SIGTERM or SIGINT (or the interface vanishes) and tears everything down before it returns.
#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process_runner.h"
#include "platform/data_protection.h"
#include "service_common/src/service_host.h"
#include "service_common/src/shared_folder.h"
#include "service_common/src/wg_config.h"

namespace velmora::wgtunnel {
namespace {

constexpr const char* kDefaultRouteTable = "51820";

// The one export takes only the configuration path, so the account's key file is resolved here,
// once as the library loads, by the rules the services' entries follow: the tunnel opens what its
// service protected. Empty: no key file, and unprotecting fails.
const std::filesystem::path g_protection_key_file =
    platform::data_protection_key_file().value_or(std::filesystem::path());

Status run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
           std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessRequest request;
  request.env = std::move(env);
  request.program = args.front();
  request.args.assign(args.begin() + 1, args.end());
  request.stdin_bytes = std::move(input);
  request.timeout = std::chrono::seconds(30);
  std::string step = args.front() + (args.size() > 1 ? " " + args[1] : "");
  Result<ProcessOutput> ran = process_runner().run(request);
  if (!ran.ok()) return std::move(ran).error().context(step);
  if (ran->success()) return {};
  // wg quotes a key it refuses; what it read from standard input never reaches an error text.
  if (request.stdin_bytes) return Error(step + " failed with exit code " + std::to_string(ran->exit_code.value_or(-1)));
  return Error(step + " failed: " + ran->stderr_bytes);
}

// A tool that is not installed is named at once, before anything is changed.
Status require_tool(const std::string& name) {
  if (find_program(name).ok()) return {};
  return Error("required tool not found: " + name);
}

bool interface_exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// An allowed-IPs entry read as an address and a length, never compared as text: "0.0.0.0/00"
// and "::0/0" are default routes too.
struct RoutePrefix {
  std::string family;  // "-4" or "-6"
  std::string text;    // canonical "<address>/<length>"
  bool is_default = false;
};

Result<RoutePrefix> parse_route_prefix(const std::string& entry) {
  size_t slash = entry.find('/');
  std::string address = entry.substr(0, slash);
  bool v6 = address.find(':') != std::string::npos;
  unsigned char bytes[16];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return Error("allowed IP is not an address");
  int max_length = v6 ? 128 : 32;
  int length = max_length;
  if (slash != std::string::npos) {
    std::string digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
      return Error("allowed IP has a bad prefix length");
    length = std::stoi(digits);
    if (length > max_length) return Error("allowed IP has a bad prefix length");
  }
  char canonical[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, canonical, sizeof canonical);
  return RoutePrefix{v6 ? "-6" : "-4", std::string(canonical) + "/" + std::to_string(length), length == 0};
}

struct Tunnel {
  std::string name;
  std::vector<std::string> policy_families;  // "-4"/"-6" with the default-route rules in place
  std::string dns_manager;                   // the tool that was given the DNS settings, if any

  void tear_down() {
    // The manager forgets the interface's servers and domains before the interface goes.
    if (dns_manager == "resolvectl") (void)run({"resolvectl", "revert", name});
    if (dns_manager == "resolvconf") (void)run({"resolvconf", "-d", name});
    dns_manager.clear();
    for (const std::string& family : policy_families) {
      (void)run({"ip", family, "rule", "del", "table", "main", "suppress_prefixlength", "0"});
      (void)run({"ip", family, "rule", "del", "not", "fwmark", kDefaultRouteTable, "table", kDefaultRouteTable});
    }
    policy_families.clear();
    if (interface_exists(name)) (void)run({"ip", "link", "del", "dev", name});
  }
};

// With a default route all look-ups go to the tunnel's servers ("~." for resolvectl, exclusive
// for resolvconf), so none leaks to the local network's resolver.
Status apply_dns(Tunnel& tunnel, const service::WgTunnelConfig& config, bool default_route) {
  if (config.dns_servers.empty() && config.dns_domains.empty()) return {};
  const std::string& name = tunnel.name;
  if (find_program("resolvectl").ok()) {
    tunnel.dns_manager = "resolvectl";
    if (!config.dns_servers.empty()) {
      std::vector<std::string> args = {"resolvectl", "dns", name};
      args.insert(args.end(), config.dns_servers.begin(), config.dns_servers.end());
      VEL_CHECK(run(args).context("set DNS servers"));
    }
    std::vector<std::string> args = {"resolvectl", "domain", name};
    args.insert(args.end(), config.dns_domains.begin(), config.dns_domains.end());
    if (default_route) args.push_back("~.");
    if (args.size() > 3) VEL_CHECK(run(args).context("set DNS domains"));
    return {};
  }
  if (find_program("resolvconf").ok()) {
    std::string file;
    for (const std::string& server : config.dns_servers) file += "nameserver " + server + "\n";
    if (!config.dns_domains.empty()) {
      file += "search";
      for (const std::string& domain : config.dns_domains) file += " " + domain;
      file += "\n";
    }
    tunnel.dns_manager = "resolvconf";
    std::vector<std::string> args = {"resolvconf"};
    if (default_route) args.push_back("-x");
    args.insert(args.end(), {"-a", name});
    VEL_CHECK(run(args, file).context("set DNS"));
    return {};
  }
  std::fprintf(stderr, "tunnel: DNS not applied: neither resolvectl nor resolvconf was found\n");
  return {};
}

Status bring_up(Tunnel& tunnel, const service::WgTunnelConfig& config) {
  const std::string& name = tunnel.name;
  VEL_CHECK(require_tool("ip"));
  VEL_CHECK(require_tool("wg"));
  // A stale interface of the same name (a killed earlier run) would make the add fail.
  if (interface_exists(name)) (void)run({"ip", "link", "del", "dev", name});
  if (!run({"ip", "link", "add", "dev", name, "type", "wireguard"}).ok()) {
    // Without the kernel's WireGuard, wireguard-go must be there.
    VEL_CHECK(require_tool("wireguard-go").context("start wireguard-go"));
    // wireguard-go detaches itself; with LOG_LEVEL empty its daemon holds none of our pipes.
    VEL_CHECK(run({"wireguard-go", name}, std::nullopt, {{"LOG_LEVEL", ""}}).context("start wireguard-go"));
  }
  VEL_CHECK(run({"wg", "setconf", name, "/dev/stdin"}, config.setconf_text).context("apply WireGuard configuration"));
  for (const std::string& address : config.addresses) {
    std::string family = address.find(':') != std::string::npos ? "-6" : "-4";
    VEL_CHECK(run({"ip", family, "address", "add", address, "dev", name}).context("set interface address"));
  }
  VEL_CHECK(run({"ip", "link", "set", "mtu", std::to_string(config.mtu.value_or(1420)), "up", "dev", name})
                .context("bring interface up"));
  using RouteTable = service::WgTunnelConfig::RouteTable;
  std::vector<RoutePrefix> routes;
  for (const std::string& entry : config.allowed_ips) {
    RoutePrefix prefix = VEL_TRY(parse_route_prefix(entry).context("read allowed IPs"));
    bool seen = false;
    for (const RoutePrefix& known : routes) seen = seen || known.text == prefix.text;
    if (!seen) routes.push_back(std::move(prefix));
  }
  // "Table = off": the peers' prefixes are left to whoever set the tunnel up; no route at all.
  if (config.route_table == RouteTable::off) routes.clear();
  bool default_route = false;
  for (const RoutePrefix& prefix : routes) {
    const std::string& family = prefix.family;
    if (prefix.is_default && config.route_table == RouteTable::automatic) {
      default_route = true;
      // All traffic through the tunnel except the tunnel's own packets, which carry the mark.
      VEL_CHECK(run({"wg", "set", name, "fwmark", kDefaultRouteTable}).context("mark tunnel packets"));
      VEL_CHECK(run({"ip", family, "route", "add", prefix.text, "dev", name, "table", kDefaultRouteTable})
                    .context("add default route"));
      tunnel.policy_families.push_back(family);
      VEL_CHECK(run({"ip", family, "rule", "add", "not", "fwmark", kDefaultRouteTable, "table", kDefaultRouteTable})
                    .context("add routing rule"));
      VEL_CHECK(run({"ip", family, "rule", "add", "table", "main", "suppress_prefixlength", "0"})
                    .context("add routing rule"));
    } else {
      // Added, never replaced: a route another device already has for this prefix stays its own.
      // A numbered table gets every route, default ones too, and no rule: whoever chose the table
      // brings the rules that use it.
      std::vector<std::string> args = {"ip", family, "route", "add", prefix.text, "dev", name};
      if (config.route_table == RouteTable::numbered)
        args.insert(args.end(), {"table", std::to_string(config.route_table_number)});
      Status added = run(args);
      if (!added.ok() && added.error().full().find("File exists") == std::string::npos)
        return std::move(added).error().context("add route");
    }
  }
  return apply_dns(tunnel, config, default_route);
}

sigset_t stop_signal_set() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  return stop_signals;
}

// Blocks until a stop signal (true) or until the interface is gone (false).
bool wait_for_stop(const std::string& name) {
  sigset_t stop_signals = stop_signal_set();
  struct timespec interval {1, 0};
  for (;;) {
    int signal = sigtimedwait(&stop_signals, nullptr, &interval);
    if (signal == SIGTERM || signal == SIGINT) return true;
    if (!interface_exists(name)) return false;
  }
}

Status run_tunnel(const char* config_path) {
  std::string name = VEL_TRY_CTX(service::interface_name_for(config_path), "read tunnel configuration name");
  std::string blob = VEL_TRY_CTX(service::read_shared_file(config_path), "read tunnel configuration");
  std::string text =
      VEL_TRY_CTX(platform::unprotect_data(blob, g_protection_key_file), "unprotect tunnel configuration");
  service::WgTunnelConfig config = VEL_TRY_CTX(service::parse_wg_config(text), "parse tunnel configuration");
  // A stop that comes during the bring-up is held until the wait, so it still tears down.
  sigset_t stop_signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  Tunnel tunnel{name, {}, {}};
  Status up = bring_up(tunnel, config);
  if (!up.ok()) {
    tunnel.tear_down();
    return up;
  }
  (void)service::notify_service_manager("READY=1\nSTATUS=tunnel up");
  bool stopped = wait_for_stop(name);
  (void)service::notify_service_manager("STOPPING=1");
  tunnel.tear_down();
  if (!stopped) return Error("tunnel interface disappeared");
  return {};
}

}  // namespace
}  // namespace velmora::wgtunnel

extern "C" __attribute__((visibility("default"))) int WireGuardTunnelService(const char* config_path) {
  if (!config_path) return 0;
  velmora::Status ran = velmora::wgtunnel::run_tunnel(config_path);
  if (ran.ok()) return 1;
  std::fprintf(stderr, "tunnel: %s\n", ran.error().full().c_str());
  return 0;
}
