// The home server for real inside network namespaces made by the test: the service program runs
// there with velmora-sc's supervised backend and a private /run/wireguard, brings the home tunnel
// up through its tunnel role, sets forwarding and the NAT table, changes the live interface's
// peers, and removes everything again. The test reaches the API from a thread that has entered
// the namespace, and reads the interface through the service's own mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/process_runner.h"
#include "platform/data_protection.h"
#include "service_common/src/service_text.h"
#include "tests/support/loopback_client.h"
#include "tests/support/network_namespace.h"
#include "tests/support/service_env.h"
#include "tests/support/temp_dir.h"

namespace velmora::private_server {
namespace {

// Only a safety net: every wait below ends as soon as the service answers or its process ends.
constexpr auto kRequestLimit = std::chrono::minutes(5);

Result<ProcessOutput> run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  ProcessRequest request;
  request.program = args.front();
  request.args.assign(args.begin() + 1, args.end());
  request.stdin_bytes = std::move(input);
  request.timeout = std::chrono::seconds(60);
  return system_process_runner().run(request);
}

std::string output_of(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  Result<ProcessOutput> out = run(std::move(args), std::move(input));
  return out.ok() ? std::string(service::trim_white_space(out->stdout_bytes)) : std::string();
}

struct KeyPair {
  std::string private_key, public_key;
};

KeyPair make_key_pair() {
  KeyPair pair;
  pair.private_key = output_of({"wg", "genkey"});
  pair.public_key = output_of({"wg", "pubkey"}, pair.private_key + "\n");
  return pair;
}

class NamespaceRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = std::make_unique<testing::NetworkNamespace>("velmora-home");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  }

  void TearDown() override {
    // Whatever still runs in the namespaces (service, supervisor, tunnel roles) goes with them.
    if (ns_ && ns_->ok()) testing::kill_processes_in(ns_->name());
    if (client_ns_ && client_ns_->ok()) testing::kill_processes_in(client_ns_->name());
    if (service_pid_ > 0) ::waitpid(service_pid_, nullptr, 0);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }

  // Starts the service and waits until it answers /status, or until its process ends.
  void start_service() {
    service_pid_ = testing::spawn_in_namespace(ns_->name(), VELMORA_PRIVATE_SERVER_SERVICE, {"--run-service"});
    ASSERT_GT(service_pid_, 0);
    testing::RawReply status;
    while (status.status != 200) {
      int wait_status = 0;
      ASSERT_EQ(::waitpid(service_pid_, &wait_status, WNOHANG), 0)
          << "the service ended before it listened; its log:\n"
          << testing::read_file(env_.data_dir() / "private-server.log");
      token_ = testing::read_file(env_.data_dir() / "private-server-token");
      if (!token_.empty()) status = request("GET", "/status");
      if (status.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // One request from a thread that has entered the namespace.
  testing::RawReply request(const char* method, const char* path, std::string body = "") {
    std::string bytes =
        testing::make_request(method, path, {"x-velmora-private-server-token: " + token_}, body);
    return testing::in_namespace(ns_->name(), [&] {
      return testing::send_raw_request(48740, std::vector<std::string>{bytes}, true, kRequestLimit);
    });
  }

  bool in(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    Result<ProcessOutput> out = run(std::move(args));
    return out.ok() && out->success();
  }
  std::string output_in(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns_->name()});
    return output_of(std::move(args));
  }
  // wg run in the service's mount namespace, where its wireguard-go control sockets are.
  std::string wg_in_service(std::vector<std::string> args) {
    args.insert(args.begin(), "wg");
    std::vector<std::string> command = testing::nsenter_args(service_pid_, std::move(args));
    command.insert(command.begin(), "nsenter");
    return output_of(std::move(command));
  }
  std::string live_peers() { return wg_in_service({"show", "VelmoraHome", "peers"}); }

  void stop_service() {
    ::kill(service_pid_, SIGTERM);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(service_pid_, &wait_status, 0), service_pid_);
    service_pid_ = -1;
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  }

  testing::ServiceEnv env_;
  testing::ScopedEnv backend_{"VELMORA_SC_BACKEND", "supervised"};
  testing::ScopedEnv scan_{"VELMORA_PRIVATE_SERVER_LAN_SCAN", "off"};
  std::unique_ptr<testing::NetworkNamespace> ns_;
  std::unique_ptr<testing::NetworkNamespace> client_ns_;
  pid_t service_pid_ = -1;
  std::vector<pid_t> children_;
  std::string token_;
};

TEST_F(NamespaceRoundTripTest, EnableBringsTheHomeTunnelUpAndDisableRemovesIt) {
  ASSERT_EQ(output_in({"sysctl", "-n", "net.ipv4.ip_forward"}), "0");
  start_service();

  testing::RawReply enabled = request("POST", "/enable", "{}");
  ASSERT_EQ(enabled.status, 200) << enabled.body << testing::read_file(env_.data_dir() / "private-server.log");
  EXPECT_NE(enabled.body.find(R"("enabled":true,)"), std::string::npos) << enabled.body;
  EXPECT_NE(enabled.body.find(R"("tunnelState":"running")"), std::string::npos);
  EXPECT_EQ(wg_in_service({"show", "VelmoraHome", "listen-port"}), "51821");
  EXPECT_NE(output_in({"ip", "-4", "address", "show", "dev", "VelmoraHome"}).find("10.100.0.254/24"), std::string::npos);
  EXPECT_EQ(output_in({"sysctl", "-n", "net.ipv4.ip_forward"}), "1");
  EXPECT_NE(output_in({"nft", "list", "table", "ip", "velmora_nat"}).find("masquerade"), std::string::npos);

  testing::RawReply disabled = request("POST", "/disable");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_NE(disabled.body.find(R"("enabled":false,)"), std::string::npos) << disabled.body;
  EXPECT_NE(disabled.body.find(R"("tunnelState":"missing")"), std::string::npos);
  EXPECT_FALSE(in(ns_->name(), {"ip", "link", "show", "dev", "VelmoraHome"}));
  EXPECT_FALSE(in(ns_->name(), {"nft", "list", "table", "ip", "velmora_nat"}));
  EXPECT_EQ(output_in({"sysctl", "-n", "net.ipv4.ip_forward"}), "0") << "forwarding is back as it was found";

  stop_service();
}

TEST_F(NamespaceRoundTripTest, ForwardingLeftByAKilledServiceIsPutBackAtTheNextStart) {
  start_service();
  ASSERT_EQ(request("POST", "/enable", "{}").status, 200);
  ASSERT_EQ(output_in({"sysctl", "-n", "net.ipv4.ip_forward"}), "1");
  ::kill(service_pid_, SIGKILL);
  ::waitpid(service_pid_, nullptr, 0);
  service_pid_ = -1;
  // Turned off while the service was down, as an administrator would by hand.
  testing::write_file(env_.data_dir() / "private-server-state.json", "{\"enabled\":false}");

  start_service();
  EXPECT_EQ(output_in({"sysctl", "-n", "net.ipv4.ip_forward"}), "0");
  EXPECT_FALSE(in(ns_->name(), {"nft", "list", "table", "ip", "velmora_nat"}));
  stop_service();
}

// Every peer change is in the live interface when its answer comes, however fast they follow
// one another, and the interface is changed in place.
TEST_F(NamespaceRoundTripTest, PeerChangesAreInTheLiveTunnelWhenAnswered) {
  start_service();
  ASSERT_EQ(request("POST", "/enable", "{}").status, 200);
  std::vector<KeyPair> keys = {make_key_pair(), make_key_pair(), make_key_pair()};
  for (const KeyPair& key : keys) {
    testing::RawReply added = request("POST", "/add-peer", R"({"publicKey":")" + key.public_key + R"("})");
    ASSERT_EQ(added.status, 200) << added.body;
  }
  std::string peers = live_peers();
  for (const KeyPair& key : keys) EXPECT_NE(peers.find(key.public_key), std::string::npos) << peers;

  // Add A, add B, remove A at once: A must be gone from the interface when the answer comes.
  KeyPair a = make_key_pair(), b = make_key_pair();
  ASSERT_EQ(request("POST", "/add-peer", R"({"publicKey":")" + a.public_key + R"("})").status, 200);
  ASSERT_EQ(request("POST", "/add-peer", R"({"publicKey":")" + b.public_key + R"("})").status, 200);
  testing::RawReply removed = request("DELETE", "/remove-peer", R"({"publicKey":")" + a.public_key + R"("})");
  ASSERT_EQ(removed.body, R"({"success":true})");
  peers = live_peers();
  EXPECT_EQ(peers.find(a.public_key), std::string::npos) << peers;
  EXPECT_NE(peers.find(b.public_key), std::string::npos) << peers;
  stop_service();
}

TEST_F(NamespaceRoundTripTest, AConnectedPeerKeepsItsSessionWhenAnotherIsAdded) {
  client_ns_ = std::make_unique<testing::NetworkNamespace>("velmora-hcli");
  ASSERT_TRUE(client_ns_->ok());
  std::string suffix = std::to_string(::getpid() % 100000);
  std::string home_link = "vhh" + suffix, client_link = "vhc" + suffix;
  ASSERT_TRUE(testing::run_ip({"link", "add", home_link, "netns", ns_->name(), "type", "veth", "peer", "name",
                               client_link, "netns", client_ns_->name()}));
  ASSERT_TRUE(in(ns_->name(), {"ip", "address", "add", "192.168.242.1/24", "dev", home_link}));
  ASSERT_TRUE(in(ns_->name(), {"ip", "link", "set", home_link, "up"}));
  ASSERT_TRUE(in(client_ns_->name(), {"ip", "address", "add", "192.168.242.2/24", "dev", client_link}));
  ASSERT_TRUE(in(client_ns_->name(), {"ip", "link", "set", client_link, "up"}));

  start_service();
  testing::RawReply enabled = request("POST", "/enable", "{}");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  std::string home_public = wg_in_service({"show", "VelmoraHome", "public-key"});
  ASSERT_EQ(home_public.size(), 44u);
  KeyPair client = make_key_pair();
  ASSERT_EQ(request("POST", "/add-peer", R"({"publicKey":")" + client.public_key + R"("})").status, 200);

  // The client end: the same tunnel role, from its own protected configuration.
  std::string client_if = "vht" + suffix;
  std::string config = "[Interface]\nPrivateKey = " + client.private_key + "\nAddress = 10.100.0.2/32\n\n[Peer]\n" +
                       "PublicKey = " + home_public + "\nAllowedIPs = 10.100.0.254/32\nEndpoint = 192.168.242.1:51821\n";
  std::filesystem::path config_path = env_.root() / (client_if + ".conf.dpapi");
  testing::write_file(config_path, *platform::protect_data(config, env_.env_key_file()));
  pid_t client_pid = testing::spawn_in_namespace(client_ns_->name(), VELMORA_PRIVATE_SERVER_SERVICE,
                                                 {"--run-tunnel", config_path.string()});
  ASSERT_GT(client_pid, 0);
  children_.push_back(client_pid);
  bool crossed = false;
  while (!crossed) {
    int wait_status = 0;
    ASSERT_EQ(::waitpid(client_pid, &wait_status, WNOHANG), 0) << "the client tunnel ended";
    crossed = in(client_ns_->name(), {"ping", "-c", "1", "-W", "1", "10.100.0.254"});
  }
  auto handshake_of_client = [&] {
    std::string text = wg_in_service({"show", "VelmoraHome", "latest-handshakes"});
    size_t at = text.find(client.public_key);
    if (at == std::string::npos) return std::string();
    size_t end = text.find('\n', at);
    return std::string(service::trim_white_space(text.substr(at + 44, end == std::string::npos ? end : end - at - 44)));
  };
  std::string before = handshake_of_client();
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before, "0");

  KeyPair other = make_key_pair();
  ASSERT_EQ(request("POST", "/add-peer", R"({"publicKey":")" + other.public_key + R"("})").status, 200);
  EXPECT_EQ(handshake_of_client(), before) << "the session of the connected peer survives";
  EXPECT_TRUE(in(client_ns_->name(), {"ping", "-c", "1", "-W", "1", "10.100.0.254"}));
  EXPECT_EQ(handshake_of_client(), before);
  stop_service();
}

}  // namespace
// The real program with its fixed port already taken inside a namespace of the test's own.
TEST(PrivateServerProgram, BindFailureIsLoggedAndEndsTheProgramWithAFailureStatus) {
  testing::ServiceEnv env;
  testing::ScopedEnv backend("VELMORA_SC_BACKEND", "supervised");
  testing::ScopedEnv scan("VELMORA_PRIVATE_SERVER_LAN_SCAN", "off");
  std::optional<int> code = testing::run_service_with_port_taken("velmora-hbind", VELMORA_PRIVATE_SERVER_SERVICE, 48740);
  if (!code) GTEST_SKIP() << "network namespaces need root";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(testing::read_file(env.data_dir() / "private-server.log").find("Address already in use"), std::string::npos);
}

// The real program started as a socket-activated unit: it serves on the socket it is handed, so the
// port stays systemd's across restarts, and binds nothing of its own (its port is taken here).
TEST(PrivateServerProgram, ServesOnTheSocketTheServiceManagerHandsOver) {
  testing::ServiceEnv env;
  testing::ScopedEnv backend("VELMORA_SC_BACKEND", "supervised");
  testing::ScopedEnv scan("VELMORA_PRIVATE_SERVER_LAN_SCAN", "off");
  std::optional<testing::HandedOverRun> run = testing::run_service_with_handed_over_listener(
      "velmora-hfd", VELMORA_PRIVATE_SERVER_SERVICE, 48740, env.data_dir() / "private-server-token",
      "x-velmora-private-server-token");
  if (!run) GTEST_SKIP() << "network namespaces need root";
  const std::string log = testing::read_file(env.data_dir() / "private-server.log");
  EXPECT_TRUE(run->served) << run->status.bytes << log;
  EXPECT_EQ(run->exit_code, 0) << log;
}

}  // namespace velmora::private_server
