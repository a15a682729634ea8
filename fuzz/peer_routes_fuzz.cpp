// Feeds arbitrary bodies to the home server's POST /add-peer and DELETE /remove-peer through its
// API handler, a few requests in a row on a fresh peer store, with the home tunnel stopped,
// missing or running behind a stand-in velmora-sc and wg. After each request the reply is whole
// JSON, the store reads back with no key or address twice, and a running tunnel got every
// stored peer.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "fuzz/private_folder.h"
#include "base/process_runner.h"
#include "private_server_service/src/main/home_keys.h"
#include "private_server_service/src/main/private_server_api.h"
#include "private_server_service/src/peers/peer_store.h"

namespace {

using namespace velmora;
using namespace velmora::private_server;

const std::string kToken = "fuzz-token-5b9e04";

enum class Tunnel { stopped, running, missing, running_wg_fails };

// velmora-sc and wg as stand-ins: the query answers the state the input chose, wg keeps what it
// was handed. No process is started.
class FakeTunnel : public ProcessRunner {
 public:
  Tunnel tunnel = Tunnel::stopped;
  std::optional<std::string> handed;

  Result<ProcessOutput> run(const ProcessRequest& request) override {
    if (request.program == "velmora-sc") {
      if (tunnel == Tunnel::missing) return ProcessOutput{0x24, 0, "", ""};  // 1060 as its low byte
      bool running = tunnel == Tunnel::running || tunnel == Tunnel::running_wg_fails;
      return ProcessOutput{0, 0, running ? "STATE : 4  RUNNING\n" : "STATE : 1  STOPPED\n", ""};
    }
    if (request.program == "wg") {
      handed = request.stdin_bytes;
      return ProcessOutput{tunnel == Tunnel::running_wg_fails ? 1 : 0, 0, "", ""};
    }
    std::abort();  // nothing else may run
  }
  Status spawn_detached(const ProcessRequest&) override { std::abort(); }
};

struct Fixture {
  // The service's data folder and key are private ones of the fuzzer's own.
  fuzzing::PrivateFolder folder{true};
  FakeTunnel runner;
  ScopedProcessRunner installed{&runner};
  PrivateServerSettings settings;
  std::filesystem::path store;

  Fixture() {
    settings.sc = {"velmora-sc", "run velmora-sc", false};
    settings.wg_program = "wg";
    settings.data_protection_key_file = folder.path / "secret.key";
    if (!ensure_home_key_pair(private_server_data_dir(), settings.data_protection_key_file).ok()) std::abort();
    store = peer_store_path(private_server_data_dir());
  }
};

// The request's reply as the desktop reads it: status and body.
std::pair<int, std::string> call(Fixture& fixture, service::HttpRequest request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  (void)handle_private_server_request(pair[1], request, kToken, fixture.settings);  // closes pair[1]
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(pair[0], chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
  ::close(pair[0]);
  size_t body = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || body == std::string::npos) std::abort();
  return {std::atoi(reply.c_str() + 9), reply.substr(body + 4)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::error_code ec;
  std::filesystem::remove(fixture.store, ec);
  // Each request: a byte for the route and the tunnel's state, a byte for the body's length, the body.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int count = 0; input.size() >= 2 && count < 8; ++count) {
    uint8_t choice = static_cast<uint8_t>(input[0]);
    size_t length = std::min<size_t>(static_cast<uint8_t>(input[1]), input.size() - 2);
    std::string body(input.substr(2, length));
    input.remove_prefix(2 + length);

    bool add = (choice & 1) == 0;
    fixture.runner.tunnel = static_cast<Tunnel>((choice >> 1) & 3);
    fixture.runner.handed.reset();
    service::HttpRequest request;
    request.method = add ? "POST" : "DELETE";
    request.path = add ? "/add-peer" : "/remove-peer";
    request.headers = {{"x-velmora-private-server-token", kToken}, {"content-type", "application/json"}};
    request.body = body;
    auto [status, reply] = call(fixture, request);
    if (status != 200 && status != 500) std::abort();
    if (!parse_json_text(reply).ok()) std::abort();

    Result<PeerStoreData> stored = read_peer_store(fixture.store);
    if (!stored.ok()) std::abort();
    std::set<std::string> keys, addresses;
    for (const Peer& peer : stored->peers) {
      if (!is_wireguard_key(peer.publicKey) || !keys.insert(peer.publicKey).second) std::abort();
      if (!addresses.insert(peer.wgIp).second) std::abort();
    }
    // A running tunnel is handed the whole store, each peer once (a removal always hands it on;
    // an add that changed nothing does not).
    if (status == 200 && fixture.runner.tunnel == Tunnel::running && !add && !fixture.runner.handed) std::abort();
    if (status == 200 && fixture.runner.handed) {
      const std::string& handed = *fixture.runner.handed;
      size_t peers = 0;
      for (size_t at = handed.find("[Peer]"); at != std::string::npos; at = handed.find("[Peer]", at + 1)) ++peers;
      if (peers != stored->peers.size()) std::abort();
      for (const Peer& peer : stored->peers)
        if (handed.find("PublicKey = " + peer.publicKey) == std::string::npos) std::abort();
    }
  }
  return 0;
}
