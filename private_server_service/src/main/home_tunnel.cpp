// The home tunnel's configuration text, its steps bound to the shared tunnel cycle, and the
// in-place peer refresh of the running interface.
#include "private_server_service/src/main/home_tunnel.h"

#include <algorithm>

#include "base/process_runner.h"
#include "private_server_service/src/main/home_keys.h"
#include "service_common/src/wg_config.h"

namespace velmora::private_server {

using service::TunnelServiceState;

// Binds the home tunnel's name, texts and time limits to the shared tunnel cycle and builds the
// WireGuard configuration that the cycle runs. Most functions here describe the service afresh
// from the settings and pass it on, so no state is kept between calls. Peers reach the tunnel in
// two ways: through the protected file, read when the tunnel starts, and through wg for an
// interface already running. Both take their text from home_tunnel_config_text, so the same peers
// are left out of each.
service::TunnelService home_tunnel(const PrivateServerSettings& settings) {
  return {settings.sc, kHomeTunnelServiceName, settings.executable_path, kHomeTunnelTexts,
          {std::chrono::seconds(20), std::chrono::seconds(300), false}};
}

TunnelServiceState query_home_tunnel_state(const PrivateServerSettings& settings) {
  return service::query_tunnel_service_state(settings.sc, kHomeTunnelServiceName);
}

Status check_tunnel_library(const PrivateServerSettings& settings) {
  return service::check_tunnel_library(home_tunnel(settings));
}

// With no peers the result is the interface section alone. The text holds the private key in the
// clear, so callers overwrite their copy after use.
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
  std::filesystem::path path = service::tunnel_config_path(data_dir, kHomeTunnelName);
  Status written = service::write_tunnel_config(path, text, protection_key_file, kHomeTunnelTexts);
  // Overwritten before the result is looked at, so a failed write clears the plain text too.
  std::fill(text.begin(), text.end(), '\0');
  if (!written.ok()) return std::move(written).error();
  return path;
}

Status install_home_tunnel_service(const PrivateServerSettings& settings, const std::filesystem::path& config_path) {
  return service::install_tunnel_service(home_tunnel(settings), config_path);
}

Status start_home_tunnel_service(const PrivateServerSettings& settings) {
  // The shared start gives back a value that is not needed here; only its error is passed on.
  VEL_TRY(service::start_tunnel_service(home_tunnel(settings)));
  return {};
}

Status wait_for_home_tunnel_running(const PrivateServerSettings& settings) {
  return service::wait_for_tunnel_running(home_tunnel(settings));
}

Status stop_home_tunnel_service(const PrivateServerSettings& settings) {
  return service::stop_tunnel_service(home_tunnel(settings));
}

Status delete_home_tunnel_service(const PrivateServerSettings& settings) {
  return service::delete_tunnel_service(home_tunnel(settings));
}

Status sync_home_tunnel_peers(const PrivateServerSettings& settings, const std::string& private_key,
                              const std::vector<Peer>& peers) {
  std::string text = home_tunnel_config_text(private_key, peers);
  // The Address line is not part of what wg itself accepts, so the text is parsed and the parser's
  // setconf_text is sent instead of the text as it stands.
  Result<service::WgTunnelConfig> config = service::parse_wg_config(text);
  std::fill(text.begin(), text.end(), '\0');
  if (!config.ok()) return std::move(config).error().context("build WireGuard peers");
  ProcessRequest request;
  request.program = settings.wg_program;
  // syncconf changes only what differs, so the peers that stay keep their sessions; the private
  // key goes through standard input, never the command line.
  request.args = {"syncconf", kHomeTunnelName, "/dev/stdin"};
  request.stdin_bytes = std::move(config->setconf_text);
  // Bounds the run, since the caller holds back its answer to a peer change until this returns.
  request.timeout = std::chrono::seconds(30);
  Result<ProcessOutput> ran = process_runner().run(request);
  // The child has finished with its input by now, so the key can be overwritten whatever the
  // outcome. The optional was filled above, so it holds a value here.
  std::fill(request.stdin_bytes->begin(), request.stdin_bytes->end(), '\0');
  if (!ran.ok()) return std::move(ran).error().context("run wg");
  // A run that ended without an exit code is reported as -1.
  if (!ran->success())
    return Error("wg syncconf failed with exit code " + std::to_string(ran->exit_code.value_or(-1)))
        .context("update home tunnel peers");
  return {};
}

Status refresh_home_tunnel_peers(const PrivateServerSettings& settings) {
  // A tunnel still starting may have read an older configuration, so the change waits for it.
  TunnelServiceState state = service::settled_tunnel_service_state(home_tunnel(settings));
  // Not an error: the change is already in the store, and the next enable writes its configuration
  // from there.
  if (state == TunnelServiceState::Stopped || state == TunnelServiceState::Missing) return {};
  if (state != TunnelServiceState::Running)
    return Error("home server tunnel is " + std::string(service::tunnel_service_state_name(state)));
  std::filesystem::path data_dir = private_server_data_dir();
  // Loads and does not create: a new key here would not match the one the running tunnel uses.
  HomeKeyPair pair = VEL_TRY(load_home_private_key(data_dir, settings.data_protection_key_file));
  Result<PeerStoreData> store = read_peer_store(peer_store_path(data_dir));
  // Enable treats an unreadable store as empty, but here an empty list would remove the live
  // interface's peers, so the refresh fails instead.
  if (!store.ok()) {
    std::fill(pair.private_key.begin(), pair.private_key.end(), '\0');
    return std::move(store).error();
  }
  // The file too, so a tunnel restarted later admits the same peers.
  Result<std::filesystem::path> config =
      write_home_tunnel_config(data_dir, settings.data_protection_key_file, pair.private_key, store->peers);
  // The interface is changed only once the file is written. The empty Status on the other branch
  // is never returned, because the configuration error is returned first.
  Status synced = config.ok() ? sync_home_tunnel_peers(settings, pair.private_key, store->peers) : Status{};
  // Placed before both returns, so success and failure alike overwrite the key.
  std::fill(pair.private_key.begin(), pair.private_key.end(), '\0');
  if (!config.ok()) return std::move(config).error();
  return synced;
}

// Hands each line from the tunnel to the service log; a line that cannot be logged is dropped and
// the tunnel goes on.
Status run_home_tunnel_service(const PrivateServerSettings& settings, const std::string& config_path) {
  return service::run_tunnel(home_tunnel(settings), config_path, [](std::string_view line) {
    (void)append_private_server_log("INFO", "tunnel", line);
  });
}

}  // namespace velmora::private_server
