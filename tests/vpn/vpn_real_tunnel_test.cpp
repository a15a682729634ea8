// The VPN client against the real tunnel service, inside a network namespace made by the test: the
// service, the WireGuard tunnel it brings up, the fake backend and the client's requests all live
// there, and the tunnel's peer is a UDP socket of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/process_runner.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/vpn/vpn_auto_connect.h"
#include "desktop/src/vpn/vpn_commands.h"
#include "desktop/src/vpn/vpn_preferences.h"
#include "desktop/src/vpn/vpn_session.h"
#include "platform/headless/headless_shell.h"
#include "tests/core/session_fixture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_wait.h"
#include "tests/support/service_env.h"

namespace velmora::desktop::vpn {
namespace {

#ifdef VELMORA_PELGRUN_SERVICE

using nlohmann::json;
using velmora::testing::in_namespace;

constexpr const char* kInterface = "VelmoraTunnel";

Result<ProcessOutput> run_tool(ProcessRunner& runner, std::vector<std::string> args,
                               std::optional<std::string> input = std::nullopt) {
  ProcessRequest request;
  request.program = args.front();
  request.args.assign(args.begin() + 1, args.end());
  request.stdin_bytes = std::move(input);
  request.timeout = std::chrono::seconds(10);
  return runner.run(request);
}

std::string tool_output(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  auto out = run_tool(system_process_runner(), std::move(args), std::move(input));
  if (!out.ok() || !out->success()) return {};
  std::string text = out->stdout_bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Why a WireGuard interface cannot be made in the namespace; nothing when it can.
std::optional<std::string> wireguard_missing(const std::string& ns) {
  if (tool_output({"wg", "--version"}).empty()) return "wg (wireguard-tools) is not installed";
  if (velmora::testing::run_ip({"-n", ns, "link", "add", "dev", "wgprobe", "type", "wireguard"})) {
    velmora::testing::run_ip({"-n", ns, "link", "del", "dev", "wgprobe"});
    return std::nullopt;
  }
  if (tool_output({"wireguard-go", "--version"}).empty())
    return "neither the kernel's WireGuard nor wireguard-go is available";
  return std::nullopt;
}

// A UDP socket on 127.0.0.1 inside the namespace: the tunnel's peer endpoint.
class PeerEndpoint {
 public:
  PeerEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~PeerEndpoint() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerEndpoint(const PeerEndpoint&) = delete;
  PeerEndpoint& operator=(const PeerEndpoint&) = delete;

  uint16_t port() const { return port_; }
  // The next datagram, waiting at most five seconds; empty when none came.
  std::string receive() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return {};
    char bytes[2048];
    ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends one datagram from inside the namespace; true when the system took it.
bool send_datagram(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &target.sin_addr);
  bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) == 1;
  ::close(fd);
  return sent;
}

// A shell that only holds the managed states: the commands are called directly, on a thread inside.
platform::HeadlessOptions commands_only() {
  platform::HeadlessOptions options;
  options.input_fd = -1;
  return options;
}

class VpnRealTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = std::make_unique<velmora::testing::NetworkNamespace>("velmora-vpn");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces cannot be made here";
    if (auto missing = wireguard_missing(ns_->name())) GTEST_SKIP() << *missing;

    // The backend's listener and the peer's socket are made inside, where the service's tunnel is.
    world_ = in_namespace(ns_->name(), [] { return std::make_unique<core::testing::SessionWorld>(); });
    peer_ = in_namespace(ns_->name(), [] { return std::make_unique<PeerEndpoint>(); });
    ASSERT_NE(peer_->port(), 0);
    world_->sign_in();

    VpnState state;
    state.preferences_dir = world_->data_dir();
    state.shared_data_dir = env_.data_dir();
    client_ = std::make_shared<VpnClientState>(std::move(state));
    shell_.manage(std::make_shared<AppRuntime>(AppRuntime{world_->core}));
    shell_.manage(client_);

    service_pid_ = velmora::testing::spawn_in_namespace(ns_->name(), VELMORA_PELGRUN_SERVICE, {"--run-service"});
    ASSERT_GT(service_pid_, 0);
    // The token file comes before the listener; the first real status shows the service listens.
    std::string status;
    const bool listening = velmora::testing::wait_while_running(service_pid_, [&] {
      status = call(vpn_commands::get_vpn_status, "get_vpn_status");
      return status.find("service_unavailable") == std::string::npos;
    });
    ASSERT_TRUE(listening) << "the service ended: " << log_text();
    ASSERT_EQ(status, idle_status()) << log_text();
  }

  void TearDown() override {
    if (!ns_) return;
    // Whatever still runs in the namespace (service, supervisor, tunnel role, wireguard-go) goes.
    velmora::testing::kill_processes_in(ns_->name());
    if (service_pid_ > 0) ::waitpid(service_pid_, nullptr, 0);
    // Sockets made inside hold the namespace; they go before it is deleted.
    peer_.reset();
    world_.reset();
    ns_.reset();
  }

  // A command's reply as the bridge would send it, or "rejected: " and the text; run inside.
  std::string call(CommandGlue glue, const char* name, const json& args = json::object()) {
    CommandResult result = in_namespace(ns_->name(), [&] { return glue(CommandArgs(shell_, name, args)); });
    return result.ok() ? *result : "rejected: " + result.error().message();
  }

  static std::string idle_status(const char* preferences = R"("selectedNodeId":null,"autoConnectOnLogin":false)") {
    return std::string(R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,)") +
           R"("message":"Pelgrun is off.",)" + preferences + R"(,"connectedNodeId":null,"assignment":null})";
  }
  static std::string connected_status(const char* preferences = R"("selectedNodeId":null,"autoConnectOnLogin":false)") {
    return std::string(R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,)") +
           R"("message":"Pelgrun is connected.",)" + preferences +
           R"(,"connectedNodeId":"node-7","assignment":{"id":"as-42","nodeId":"node-7","peerId":"peer-9"}})";
  }

  // The backend's VPN routes, provisioning a full tunnel to the test's peer socket.
  void answer_vpn_routes() {
    const std::string private_key = tool_output({"wg", "genkey"});
    peer_public_key_ = tool_output({"wg", "pubkey"}, tool_output({"wg", "genkey"}) + "\n");
    ASSERT_EQ(peer_public_key_.size(), 44u);
    const std::string config = "[Interface]\nPrivateKey = " + private_key +
                               "\nAddress = 10.100.0.2/32, fd10:100::2/128\nDNS = 10.100.0.1\n\n"
                               "[Peer]\nPublicKey = " + peer_public_key_ + "\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                               "Endpoint = 127.0.0.1:" + std::to_string(peer_->port()) + "\n";
    auto& backend = world_->backend;
    backend.reply("GET", "/api/vpn/nodes", 200,
                  R"({"nodes":[{"nodeId":"node-7","latencyTestUrl":")" + backend.url() + R"(/probe"}]})");
    json assignment = {{"id", "as-42"}, {"nodeId", "node-7"}, {"peerId", "peer-9"}, {"configText", config}};
    backend.reply("POST", "/api/vpn/provision", 200, json{{"data", {{"assignment", assignment}}}}.dump());
    for (const char* route : {"/api/vpn/session/start", "/api/vpn/session/report", "/api/vpn/session/stop"})
      backend.reply("POST", route, 200, R"({"success":true})");
  }

  bool interface_exists() { return velmora::testing::run_ip({"-n", ns_->name(), "link", "show", "dev", kInterface}); }
  // A tool's output, run where the service runs (its network and its private wireguard-go sockets).
  std::string inside(std::vector<std::string> args) {
    std::vector<std::string> command = velmora::testing::nsenter_args(service_pid_, std::move(args));
    command.insert(command.begin(), "nsenter");
    auto out = run_tool(system_process_runner(), std::move(command));
    return out.ok() && out->success() ? out->stdout_bytes : std::string("failed");
  }
  std::string log_text() const { return velmora::testing::read_file(env_.data_dir() / "morvek-service.log"); }
  size_t backend_count(const char* method, const char* path) const { return world_->backend.count(method, path); }
  std::string backend_body(const char* path) const { return world_->backend.last_request_to(path).body; }

  velmora::testing::ServiceEnv env_;
  // Without resolvectl or resolvconf the tunnel writes the resolver's file: one of the test's own.
  const std::filesystem::path resolv_conf_ = env_.root() / "resolv.conf";
  velmora::testing::ScopedEnv resolv_setting_{"VELMORA_RESOLV_CONF", resolv_conf_.c_str()};
  velmora::testing::ScopedEnv sc_backend_{"VELMORA_SC_BACKEND", "supervised"};
  RecordingSleeper sleeper_;
  ScopedTime time_{&velmora::clock(), &sleeper_};
  std::unique_ptr<velmora::testing::NetworkNamespace> ns_;
  std::unique_ptr<core::testing::SessionWorld> world_;
  std::unique_ptr<PeerEndpoint> peer_;
  std::shared_ptr<VpnClientState> client_;
  platform::HeadlessShell shell_{commands_only()};
  pid_t service_pid_ = -1;
  std::string peer_public_key_;
};

TEST_F(VpnRealTunnelTest, ConnectBringsTheTunnelUpAndDisconnectTakesItDown) {
  answer_vpn_routes();
  const std::string nodes = call(vpn_commands::get_vpn_nodes, "get_vpn_nodes");
  ASSERT_NE(nodes.find(R"("nodeId":"node-7")"), std::string::npos) << nodes;

  const json request = {{"request", {{"selectedNodeId", "node-7"}, {"latencyMs", 12}, {"selectionMode", "manual"}}}};
  ASSERT_EQ(call(vpn_commands::connect_vpn, "connect_vpn", request), connected_status()) << log_text();
  EXPECT_EQ(backend_body("/api/vpn/provision"),
            R"({"fullTunnel":true,"latencyMs":12,"platform":"desktop","selectedNodeId":"node-7","selectionMode":"manual"})");
  EXPECT_EQ(backend_body("/api/vpn/session/start"), R"({"assignmentId":"as-42","nodeId":"node-7","peerId":"peer-9"})");
  EXPECT_EQ(call(vpn_commands::get_vpn_status, "get_vpn_status"), connected_status());

  // The interface inside carries the provisioned peer, and traffic for it reaches the peer's socket
  // as a WireGuard handshake initiation (type 1, 148 bytes).
  ASSERT_TRUE(interface_exists());
  const std::string dump = inside({"wg", "show", kInterface, "dump"});
  EXPECT_NE(dump.find(peer_public_key_ + "\t(none)\t127.0.0.1:" + std::to_string(peer_->port()) + "\t0.0.0.0/0,::/0"),
            std::string::npos)
      << dump;
  EXPECT_NE(inside({"ip", "-4", "address", "show", "dev", kInterface}).find("10.100.0.2/32"), std::string::npos);
  if (!find_program("resolvectl").ok() && !find_program("resolvconf").ok()) {
    EXPECT_EQ(velmora::testing::read_file(resolv_conf_), "nameserver 10.100.0.1\n");
  }
  for (const char* family : {"-4", "-6"})
    EXPECT_NE(inside({"ip", family, "rule", "show"}).find("lookup 51820"), std::string::npos) << family;
  EXPECT_TRUE(in_namespace(ns_->name(), [] { return send_datagram("10.100.0.1", 9); }));
  const std::string handshake = peer_->receive();
  ASSERT_EQ(handshake.size(), 148u);
  EXPECT_EQ(handshake[0], '\x01');

  // The session report names the assignment the service keeps.
  in_namespace(ns_->name(), [&] { report_vpn_session_once(*world_->core, client_->vpn.get()); });
  EXPECT_EQ(backend_body("/api/vpn/session/report"), R"({"assignmentId":"as-42","nodeId":"node-7","peerId":"peer-9"})");

  // Auto-connect after start-up leaves the running tunnel alone.
  ASSERT_TRUE(write_vpn_preferences(world_->data_dir(), {true, "node-7"}).ok());
  in_namespace(ns_->name(), [&] {
    auto_connect_vpn_on_login(world_->core, client_->vpn.get(),
                              [](std::string) { return VpnNodeLatency{true, 5, std::nullopt}; });
  });
  EXPECT_EQ(backend_count("POST", "/api/vpn/provision"), 1u);
  const char* saved = R"("selectedNodeId":"node-7","autoConnectOnLogin":true)";
  EXPECT_EQ(call(vpn_commands::get_vpn_status, "get_vpn_status"), connected_status(saved));

  EXPECT_EQ(call(vpn_commands::disconnect_vpn, "disconnect_vpn"), idle_status(saved)) << log_text();
  EXPECT_EQ(backend_body("/api/vpn/session/stop"), R"({"assignmentId":"as-42","nodeId":"node-7","peerId":"peer-9"})");
  EXPECT_EQ(call(vpn_commands::get_vpn_status, "get_vpn_status"), idle_status(saved));
  EXPECT_FALSE(interface_exists());
  for (const char* family : {"-4", "-6"})
    EXPECT_EQ(inside({"ip", family, "rule", "show"}).find("51820"), std::string::npos) << family;
  EXPECT_FALSE(std::filesystem::exists(resolv_conf_)) << "there was none before";

  EXPECT_NE(log_text().find("INFO connect: Morvek tunnel is connected"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
  EXPECT_TRUE(world_->backend.signature_failures().empty());
  EXPECT_EQ(sleeper_.count(), 0u);
}

TEST_F(VpnRealTunnelTest, ATunnelLostUnderTheClientIsReportedNoMoreAndStillDisconnects) {
  answer_vpn_routes();
  ASSERT_EQ(call(vpn_commands::connect_vpn, "connect_vpn", {{"request", json::object()}}), connected_status());
  ASSERT_TRUE(velmora::testing::run_ip({"-n", ns_->name(), "link", "del", "dev", kInterface}));

  // The tunnel notices within a second that its interface is gone, and ends.
  const std::string lost =
      R"({"state":"disconnected","connected":false,"reconnecting":false,"killSwitchEnforced":false,)"
      R"("message":"Pelgrun is off.","selectedNodeId":null,"autoConnectOnLogin":false,)"
      R"("connectedNodeId":"node-7","assignment":{"id":"as-42","nodeId":"node-7","peerId":"peer-9"}})";
  std::string status;
  (void)velmora::testing::wait_while_running(service_pid_, [&] {
    status = call(vpn_commands::get_vpn_status, "get_vpn_status");
    return status == lost;
  });
  ASSERT_EQ(status, lost) << log_text();
  in_namespace(ns_->name(), [&] { report_vpn_session_once(*world_->core, client_->vpn.get()); });
  EXPECT_EQ(backend_count("POST", "/api/vpn/session/report"), 0u);

  EXPECT_EQ(call(vpn_commands::disconnect_vpn, "disconnect_vpn"), idle_status()) << log_text();
  EXPECT_EQ(backend_body("/api/vpn/session/stop"), R"({"assignmentId":"as-42","nodeId":"node-7","peerId":"peer-9"})");
  EXPECT_NE(log_text().find("ERROR tunnel: Morvek tunnel exited with an error."), std::string::npos) << log_text();
}

TEST_F(VpnRealTunnelTest, ASessionThatCannotStartTakesTheRealTunnelDownAgain) {
  answer_vpn_routes();
  world_->backend.reply("POST", "/api/vpn/session/start", 503, R"({"error":"sessions are paused"})");
  EXPECT_EQ(call(vpn_commands::connect_vpn, "connect_vpn", {{"request", json::object()}}),
            "rejected: sessions are paused");
  EXPECT_EQ(backend_count("POST", "/api/vpn/session/start"), 5u);
  EXPECT_EQ(sleeper_.count(), 4u);
  EXPECT_EQ(call(vpn_commands::get_vpn_status, "get_vpn_status"), idle_status());
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(backend_count("POST", "/api/vpn/session/stop"), 0u);
  // The service did bring the tunnel up before the roll-back took it down.
  EXPECT_NE(log_text().find("INFO connect: Morvek tunnel is connected"), std::string::npos) << log_text();
}

#endif

}  // namespace
}  // namespace velmora::desktop::vpn
