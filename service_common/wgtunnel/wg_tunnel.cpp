// libvelmora_wgtunnel.so: runs one WireGuard tunnel from a protected configuration file. The
// interface comes from the kernel's WireGuard or, where that is missing, from wireguard-go; `wg
// setconf` reads the keys on standard input; `ip` sets addresses, routes and rules, each marked with
// the tunnel's protocol number; `DNS` goes to the system's resolver manager (resolvectl, else
// resolvconf), else straight into the resolver's file, and a connect whose DNS cannot be applied
// fails. The call blocks until SIGTERM or SIGINT (or the interface vanishes) and tears everything
// down before it returns. Teardown works from what `ip` lists, not from memory, so the next start
// after a killed run removes what that run left, and puts back the resolver's file it replaced.
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process_runner.h"
#include "platform/data_protection.h"
#include "service_common/src/resolv_conf.h"
#include "service_common/src/service_host.h"
#include "service_common/src/shared_folder.h"
#include "service_common/src/tunnel_routing.h"
#include "service_common/src/wg_config.h"

namespace velmora::wgtunnel {
namespace {

using service::kTunnelRouteProtocol;

// Where the resolver's file is, when neither manager is there; a setting so that tests write a
// file of their own.
constexpr const char* kResolvConfSetting = "VELMORA_RESOLV_CONF";

// The one export takes only the configuration path, so the account's key file is resolved here,
// once as the library loads, by the rules the services' entries follow: the tunnel opens what its
// service protected. Empty: no key file, and unprotecting fails.
const std::filesystem::path g_protection_key_file =
    platform::data_protection_key_file().value_or(std::filesystem::path());

Result<ProcessOutput> run_output(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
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
  if (ran->success()) return ran;
  // wg quotes a key it refuses; what it read from standard input never reaches an error text.
  if (request.stdin_bytes) return Error(step + " failed with exit code " + std::to_string(ran->exit_code.value_or(-1)));
  return Error(step + " failed: " + ran->stderr_bytes);
}

Status run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
           std::vector<std::pair<std::string, std::string>> env = {}) {
  Result<ProcessOutput> ran = run_output(std::move(args), std::move(input), std::move(env));
  if (!ran.ok()) return std::move(ran).error();
  return {};
}

Status run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return run(std::move(args));
}

// A tool that is not installed is named at once, before anything is changed.
Status require_tool(const std::string& name) {
  if (find_program(name).ok()) return {};
  return Error("required tool not found: " + name);
}

bool interface_exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// One family's rules and routes as `ip` lists them, every number as a number.
Result<service::FamilyRouting> read_routing(const std::string& family) {
  // A kernel without IPv6 lists nothing of that family, and nothing of ours can be there.
  std::error_code ignored;
  if (family == "-6" && !std::filesystem::exists("/proc/net/if_inet6", ignored))
    return service::FamilyRouting{family, {}, {}};
  ProcessOutput rules = VEL_TRY(run_output({"ip", "-N", "-j", family, "rule", "show"}).context("list routing rules"));
  ProcessOutput routes =
      VEL_TRY(run_output({"ip", "-N", "-j", family, "route", "show", "table", "all"}).context("list routes"));
  service::FamilyRouting routing{family, {}, {}};
  routing.rules = VEL_TRY(service::parse_ip_rules(rules.stdout_bytes).context("list routing rules"));
  routing.routes = VEL_TRY(service::parse_ip_routes(routes.stdout_bytes).context("list routes"));
  return routing;
}

Result<bool> interface_listed(const std::string& name) {
  ProcessOutput links = VEL_TRY(run_output({"ip", "-j", "link", "show"}).context("list interfaces"));
  std::vector<std::string> names = VEL_TRY(service::parse_ip_link_names(links.stdout_bytes).context("list interfaces"));
  for (const std::string& listed : names)
    if (listed == name) return true;
  return false;
}

// Removes what a run of this tunnel adds, as `ip` lists it now: the routes of our protocol through
// the interface, the interface, and the rules of our protocol no tunnel still needs. Every removal
// is tried; the first failure is the result.
Status remove_tunnel_routing(const std::string& name) {
  Status first;
  auto note = [&first](Status step) {
    if (first.ok() && !step.ok()) first = std::move(step);
  };
  Result<bool> listed = interface_listed(name);
  if (!listed.ok()) return std::move(listed).error();
  if (*listed) {
    for (const char* family : {"-4", "-6"}) {
      Result<service::FamilyRouting> routing = read_routing(family);
      if (!routing.ok()) {
        note(std::move(routing).error());
        continue;
      }
      for (std::vector<std::string>& args : service::interface_route_removals(*routing, name))
        note(run_ip(std::move(args)).context("remove route"));
    }
    note(run_ip({"link", "del", "dev", name}).context("remove interface"));
  }
  for (const char* family : {"-4", "-6"}) {
    Result<service::FamilyRouting> routing = read_routing(family);
    if (!routing.ok()) {
      note(std::move(routing).error());
      continue;
    }
    for (std::vector<std::string>& args : service::orphan_rule_removals(*routing))
      note(run_ip(std::move(args)).context("remove routing rule"));
  }
  return first;
}

// The tunnel's own folder beside its configuration, for root only: it keeps what must survive a
// killed run (the resolver's file as it was).
Result<FolderHandle> open_state_folder(const std::string& config_path) {
  std::filesystem::path path = VEL_TRY(service::tunnel_state_folder(config_path));
  std::filesystem::path folder = path.parent_path();
  FolderHandle parent = VEL_TRY(service::open_trusted_folder(folder.empty() ? "." : folder));
  FolderHandle state = VEL_TRY(parent.open_folder(path.filename().string(), 0700));
  struct stat info {};
  if (::fstat(state.fd(), &info) != 0 || !service::is_trusted_owner(info.st_uid)) return Error("not a folder of ours");
  if ((info.st_mode & 077) != 0 && ::fchmod(state.fd(), 0700) != 0) return Error("cannot make it private");
  return state;
}

std::filesystem::path resolv_conf_path() {
  const char* setting = std::getenv(kResolvConfSetting);
  return setting && *setting ? std::filesystem::path(setting) : std::filesystem::path(service::kSystemResolvConf);
}

struct Tunnel {
  std::string name;
  FolderHandle state;
  std::filesystem::path resolv_conf;
  std::string dns_manager;  // the tool that was given the DNS settings, if any

  void tear_down() {
    // The manager forgets the interface's servers and domains before the interface goes.
    if (dns_manager == "resolvectl") (void)run({"resolvectl", "revert", name});
    if (dns_manager == "resolvconf") (void)run({"resolvconf", "-d", name});
    dns_manager.clear();
    if (Result<bool> put_back = service::restore_resolv_conf(state, resolv_conf); !put_back.ok())
      std::fprintf(stderr, "tunnel: tear down: %s\n", put_back.error().full().c_str());
    if (Status removed = remove_tunnel_routing(name); !removed.ok())
      std::fprintf(stderr, "tunnel: tear down: %s\n", removed.error().full().c_str());
  }
};

// With a default route all look-ups go to the tunnel's servers ("~." for resolvectl, exclusive
// for resolvconf), so none leaks to the local network's resolver.
Status apply_with_resolvectl(const std::string& name, const service::WgTunnelConfig& config, bool default_route) {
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

Status apply_with_resolvconf(const std::string& name, const service::WgTunnelConfig& config, bool default_route) {
  std::vector<std::string> args = {"resolvconf"};
  if (default_route) args.push_back("-x");
  args.insert(args.end(), {"-a", name});
  return run(args, service::resolv_conf_text(config.dns_servers, config.dns_domains)).context("set DNS");
}

// The first way that works: resolvectl, resolvconf, then the resolver's file itself. A way that
// failed is undone before the next is tried; when none works, the reason names each.
Status apply_dns(Tunnel& tunnel, const service::WgTunnelConfig& config, bool default_route) {
  if (config.dns_servers.empty() && config.dns_domains.empty()) return {};
  const std::string& name = tunnel.name;
  std::vector<std::string> reasons;
  for (const char* manager : {"resolvectl", "resolvconf"}) {
    if (!find_program(manager).ok()) {
      reasons.push_back(std::string(manager) + " not found");
      continue;
    }
    bool ctl = std::string_view(manager) == "resolvectl";
    Status applied = ctl ? apply_with_resolvectl(name, config, default_route)
                         : apply_with_resolvconf(name, config, default_route);
    if (applied.ok()) {
      tunnel.dns_manager = manager;
      return {};
    }
    reasons.push_back(applied.error().full());
    (void)(ctl ? run({"resolvectl", "revert", name}) : run({"resolvconf", "-d", name}));
  }
  // Servers only: search domains alone are no reason to take over the machine's resolver.
  if (!config.dns_servers.empty()) {
    Status written = service::apply_resolv_conf(
        tunnel.state, tunnel.resolv_conf, service::resolv_conf_text(config.dns_servers, config.dns_domains))
        .context("write " + tunnel.resolv_conf.string());
    if (written.ok()) {
      std::fprintf(stderr, "tunnel: DNS written to %s: neither resolvectl nor resolvconf took it\n",
                   tunnel.resolv_conf.c_str());
      return {};
    }
    reasons.push_back(written.error().full());
    (void)service::restore_resolv_conf(tunnel.state, tunnel.resolv_conf);
  }
  std::string reason = "DNS could not be applied";
  for (size_t i = 0; i < reasons.size(); ++i) reason += (i ? "; " : ": ") + reasons[i];
  return Error(reason);
}

// What a killed earlier run of this tunnel left goes before anything is added.
Status recover(Tunnel& tunnel) {
  bool put_back = VEL_TRY(service::restore_resolv_conf(tunnel.state, tunnel.resolv_conf));
  if (put_back)
    std::fprintf(stderr, "tunnel: put back %s as an earlier run left it\n", tunnel.resolv_conf.c_str());
  return remove_tunnel_routing(tunnel.name);
}

// Everything but DNS; true when a default route goes through the tunnel.
Result<bool> bring_up(Tunnel& tunnel, const service::WgTunnelConfig& config) {
  const std::string& name = tunnel.name;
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
  std::vector<service::RoutePrefix> routes;
  for (const std::string& entry : config.allowed_ips) {
    service::RoutePrefix prefix = VEL_TRY(service::parse_route_prefix(entry).context("read allowed IPs"));
    bool seen = false;
    for (const service::RoutePrefix& known : routes) seen = seen || known.text == prefix.text;
    if (!seen) routes.push_back(std::move(prefix));
  }
  // "Table = off": the peers' prefixes are left to whoever set the tunnel up; no route at all.
  if (config.route_table == RouteTable::off) routes.clear();
  bool default_route = false;
  std::string table;  // the table and fwmark of the default routes, once chosen
  for (const service::RoutePrefix& prefix : routes) {
    const std::string& family = prefix.family;
    if (prefix.is_default && config.route_table == RouteTable::automatic) {
      default_route = true;
      if (table.empty()) {
        std::vector<service::FamilyRouting> listed;
        for (const char* each : {"-4", "-6"}) listed.push_back(VEL_TRY(read_routing(each)));
        table = std::to_string(VEL_TRY(service::pick_tunnel_table(listed)));
        // All traffic through the tunnel except the tunnel's own packets, which carry the mark.
        VEL_CHECK(run({"wg", "set", name, "fwmark", table}).context("mark tunnel packets"));
      }
      VEL_CHECK(run({"ip", family, "route", "add", prefix.text, "dev", name, "table", table, "proto",
                     kTunnelRouteProtocol})
                    .context("add default route"));
      VEL_CHECK(run({"ip", family, "rule", "add", "not", "fwmark", table, "table", table, "protocol",
                     kTunnelRouteProtocol})
                    .context("add routing rule"));
      VEL_CHECK(run({"ip", family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "protocol",
                     kTunnelRouteProtocol})
                    .context("add routing rule"));
    } else {
      // Added, never replaced: a route another device already has for this prefix stays its own.
      // A numbered table gets every route, default ones too, and no rule: whoever chose the table
      // brings the rules that use it.
      std::vector<std::string> args = {"ip", family, "route", "add", prefix.text, "dev", name};
      if (config.route_table == RouteTable::numbered)
        args.insert(args.end(), {"table", std::to_string(config.route_table_number)});
      args.insert(args.end(), {"proto", kTunnelRouteProtocol});
      Status added = run(args);
      if (!added.ok() && added.error().full().find("File exists") == std::string::npos)
        return std::move(added).error().context("add route");
    }
  }
  return default_route;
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
  VEL_CHECK(require_tool("ip"));
  VEL_CHECK(require_tool("wg"));
  // A stop that comes during the bring-up is held until the wait, so it still tears down.
  sigset_t stop_signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  Tunnel tunnel{name, VEL_TRY_CTX(open_state_folder(config_path), "open tunnel state folder"), resolv_conf_path(), {}};
  tunnel.state.remove_file_quietly(service::kTunnelDnsFailureFile);
  VEL_CHECK(recover(tunnel).context("remove what an earlier run left"));
  Result<bool> up = bring_up(tunnel, config);
  if (!up.ok()) {
    tunnel.tear_down();
    return std::move(up).error();
  }
  if (Status dns = apply_dns(tunnel, config, *up); !dns.ok()) {
    // The service answers the connect with this reason, not with a start that merely failed.
    (void)tunnel.state.write_file_atomic(service::kTunnelDnsFailureFile, dns.error().full(), 0600);
    tunnel.tear_down();
    return dns;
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
