// Home tunnel service steps through velmora-sc, its configuration file, and the tunnel role.
#include "private_server_service/src/main/home_tunnel.h"

#include <sys/stat.h>

#include "base/clock.h"
#include "base/process_runner.h"
#include "platform/data_protection.h"
#include "service_common/src/service_host.h"
#include "service_common/src/shared_folder.h"
#include "service_common/src/tunnel_library.h"
#include "service_common/src/wg_config.h"

namespace velmora::private_server {

using service::kScServiceAlreadyRunning;
using service::kScServiceDoesNotExist;
using service::kScServiceMarkedForDelete;
using service::kScServiceNotActive;
using service::TunnelServiceState;

namespace {

Result<std::string> executable(const PrivateServerSettings& settings) {
  if (!settings.executable_path.empty()) return settings.executable_path;
  return service::current_executable_path();
}

Result<std::filesystem::path> executable_folder(const PrivateServerSettings& settings) {
  std::string exe = VEL_TRY_CTX(executable(settings), "resolve executable path");
  std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  if (folder.empty()) return Error("executable has no parent directory");
  return folder;
}

}  // namespace

Result<service::ScOutput> run_sc_exe(const PrivateServerSettings& settings, const std::vector<std::string>& args,
                                     std::initializer_list<int> accepted) {
  return service::run_sc(settings.sc, args, accepted);
}

service::TunnelServiceState query_home_tunnel_state(const PrivateServerSettings& settings) {
  return service::query_tunnel_service_state(settings.sc, kHomeTunnelServiceName);
}

Status check_tunnel_library(const PrivateServerSettings& settings) {
  std::filesystem::path folder = VEL_TRY(executable_folder(settings));
  std::filesystem::path library = folder / service::kTunnelLibraryFile;
  struct stat info {};
  if (::stat(library.c_str(), &info) != 0) return Error(kTunnelLibraryMissing + library.string());
  return {};
}

std::string home_tunnel_config_text(const std::string& private_key, const std::vector<Peer>& peers) {
  std::string text = "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + kHomeAddress +
                     "\nListenPort = " + std::to_string(kHomeListenPort) + "\n";
  for (const Peer& peer : peers) {
    // A malformed key or address would change what the configuration says; such a peer stays out.
    if (!is_wireguard_key(peer.publicKey) || !is_dotted_ipv4(peer.wgIp)) continue;
    text += "\n[Peer]\nPublicKey = " + peer.publicKey + "\nAllowedIPs = " + peer.wgIp + "/32\n";
  }
  return text;
}

Result<std::filesystem::path> write_home_tunnel_config(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& protection_key_file,
                                                       const std::string& private_key, const std::vector<Peer>& peers) {
  std::string text = home_tunnel_config_text(private_key, peers);
  std::filesystem::path path = data_dir / "tunnels" / (std::string(kHomeTunnelName) + ".conf.dpapi");
  Status folder = service::ensure_shared_folder(data_dir);
  if (folder.ok()) folder = service::ensure_shared_folder(path.parent_path());
  if (!folder.ok()) return std::move(folder).error().context("create tunnel config directory");
  Result<std::string> blob = platform::protect_data(text, protection_key_file);
  std::fill(text.begin(), text.end(), '\0');
  if (!blob.ok())
    return Error("Windows could not protect the home server tunnel config.").context("encrypt WireGuard config");
  Status written = service::write_shared_file_atomic(path, *blob, 0600);
  if (!written.ok()) return std::move(written).error().context("write WireGuard config");
  return path;
}

Status stop_home_tunnel_service(const PrivateServerSettings& settings) {
  Result<service::ScOutput> stopped = run_sc_exe(settings, {"stop", kHomeTunnelServiceName},
                                                 {0, kScServiceDoesNotExist, kScServiceNotActive});
  if (!stopped.ok()) return std::move(stopped).error().context("stop home server tunnel");
  if (stopped->exit_code != 0) return {};
  (void)service::wait_for_tunnel_service_state(settings.sc, kHomeTunnelServiceName, TunnelServiceState::Stopped, 15);
  return {};
}

Status delete_home_tunnel_service(const PrivateServerSettings& settings) {
  Result<service::ScOutput> deleted = run_sc_exe(settings, {"delete", kHomeTunnelServiceName},
                                                 {0, kScServiceDoesNotExist, kScServiceMarkedForDelete});
  if (!deleted.ok()) return std::move(deleted).error().context("delete home server tunnel");
  return {};
}

Status install_home_tunnel_service(const PrivateServerSettings& settings, const std::filesystem::path& config_path) {
  VEL_CHECK(stop_home_tunnel_service(settings));
  VEL_CHECK(delete_home_tunnel_service(settings));
  std::string exe = VEL_TRY_CTX(executable(settings), "resolve private server executable path");
  std::string command_line = "\"" + exe + "\" --run-tunnel \"" + config_path.string() + "\"";
  Result<service::ScOutput> created =
      run_sc_exe(settings,
                 {"create", kHomeTunnelServiceName, "binPath=", command_line, "start=", "demand", "type=", "own",
                  "error=", "normal", "DisplayName=", "Velmora Home Server", "depend=", "Nsi/TcpIp"},
                 {0});
  if (!created.ok()) return std::move(created).error().context("install home server tunnel");
  Result<service::ScOutput> sid = run_sc_exe(settings, {"sidtype", kHomeTunnelServiceName, "unrestricted"}, {0});
  if (!sid.ok()) return std::move(sid).error().context("set tunnel service SID");
  return {};
}

Status start_home_tunnel_service(const PrivateServerSettings& settings) {
  Result<service::ScOutput> started =
      run_sc_exe(settings, {"start", kHomeTunnelServiceName}, {0, kScServiceAlreadyRunning});
  if (!started.ok()) return std::move(started).error().context("start home server tunnel");
  return {};
}

namespace {

// How long a tunnel that is not even starting may take to show up, and how long one that is
// starting may take at most: its own steps are bounded, so the second only stops a process that
// hangs.
constexpr auto kNotStartingLimit = std::chrono::seconds(20);
constexpr auto kStartingLimit = std::chrono::seconds(300);
constexpr auto kStatePoll = std::chrono::milliseconds(500);

bool pending(TunnelServiceState state) {
  return state == TunnelServiceState::StartPending || state == TunnelServiceState::StopPending;
}

}  // namespace

Status wait_for_home_tunnel_running(const PrivateServerSettings& settings) {
  auto start = clock().now();
  bool seen_starting = false;
  for (;;) {
    auto elapsed = clock().now() - start;
    if (elapsed >= (seen_starting ? kStartingLimit : kNotStartingLimit)) break;
    TunnelServiceState state = query_home_tunnel_state(settings);
    if (state == TunnelServiceState::Running) return {};
    if (state == TunnelServiceState::StartPending) {
      seen_starting = true;
    } else if (seen_starting && (state == TunnelServiceState::Stopped || state == TunnelServiceState::Missing)) {
      // The tunnel process ended before it came up; waiting longer cannot change that.
      break;
    }
    sleeper().sleep_for(kStatePoll);
  }
  return Error("home server tunnel did not reach " +
               std::string(service::tunnel_service_state_name(TunnelServiceState::Running)))
      .context("home server tunnel failed to start");
}

TunnelServiceState settled_home_tunnel_state(const PrivateServerSettings& settings) {
  auto start = clock().now();
  TunnelServiceState state = query_home_tunnel_state(settings);
  while (pending(state) && clock().now() - start < kStartingLimit) {
    sleeper().sleep_for(kStatePoll);
    state = query_home_tunnel_state(settings);
  }
  return state;
}

Status sync_home_tunnel_peers(const PrivateServerSettings& settings, const std::string& private_key,
                              const std::vector<Peer>& peers) {
  std::string text = home_tunnel_config_text(private_key, peers);
  Result<service::WgTunnelConfig> config = service::parse_wg_config(text);
  std::fill(text.begin(), text.end(), '\0');
  if (!config.ok()) return std::move(config).error().context("build WireGuard peers");
  ProcessRequest request;
  request.program = settings.wg_program;
  // syncconf changes only what differs, so the peers that stay keep their sessions; the private
  // key goes through standard input, never the command line.
  request.args = {"syncconf", kHomeTunnelName, "/dev/stdin"};
  request.stdin_bytes = std::move(config->setconf_text);
  request.timeout = std::chrono::seconds(30);
  Result<ProcessOutput> ran = process_runner().run(request);
  std::fill(request.stdin_bytes->begin(), request.stdin_bytes->end(), '\0');
  if (!ran.ok()) return std::move(ran).error().context("run wg");
  if (!ran->success())
    return Error("wg syncconf failed with exit code " + std::to_string(ran->exit_code.value_or(-1)))
        .context("update home tunnel peers");
  return {};
}

Status run_home_tunnel_service(const PrivateServerSettings& settings, const std::string& config_path) {
  std::filesystem::path folder = VEL_TRY(executable_folder(settings));
  return service::run_tunnel_library(folder / service::kTunnelLibraryFile, config_path,
                                     "WireGuardTunnelService returned an error",
                                     [](std::string_view line) { (void)append_private_server_log("INFO", "tunnel", line); });
}

}  // namespace velmora::private_server
