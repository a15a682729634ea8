// Enable and disable for real inside a network namespace made by the test: the service program
// runs there with velmora-sc's supervised backend, brings the home tunnel up through its tunnel
// role, sets forwarding and the NAT table, and removes them again. The test reaches the API from a
// thread that has entered the namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/process_runner.h"
#include "service_common/src/service_text.h"
#include "tests/support/loopback_client.h"
#include "tests/support/network_namespace.h"
#include "tests/support/service_env.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velmora::private_server {
namespace {

Result<ProcessOutput> run(std::vector<std::string> args) {
  ProcessRequest request;
  request.program = args.front();
  request.args.assign(args.begin() + 1, args.end());
  request.timeout = std::chrono::seconds(20);
  return system_process_runner().run(request);
}

class NamespaceRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "velmora-home-" + std::to_string(::getpid() % 100000);
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Result<ProcessOutput> made = run({"ip", "netns", "add", ns_});
    if (!made.ok() || !made->success()) GTEST_SKIP() << "network namespaces cannot be made here";
    made_ = true;
    ASSERT_TRUE(in({"ip", "link", "set", "lo", "up"}));
  }

  void TearDown() override {
    if (!made_) return;
    // Whatever still runs in the namespace (service, supervisor, tunnel role) goes with it.
    if (Result<ProcessOutput> pids = run({"ip", "netns", "pids", ns_}); pids.ok()) {
      std::string text = pids->stdout_bytes;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string pid = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    if (service_pid_ > 0) ::waitpid(service_pid_, nullptr, 0);
    (void)run({"ip", "netns", "del", ns_});
  }

  bool in(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns_});
    Result<ProcessOutput> out = run(std::move(args));
    return out.ok() && out->success();
  }
  std::string output_in(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns_});
    Result<ProcessOutput> out = run(std::move(args));
    return out.ok() ? std::string(service::trim_white_space(out->stdout_bytes)) : std::string();
  }

  // Sends one request from a thread that has entered the namespace.
  testing::RawReply request(const std::string& bytes) {
    return std::async(std::launch::async, [&] {
             int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return testing::RawReply{true, "", 0, ""};
             ::close(fd);
             return testing::send_raw_request(48740, std::vector<std::string>{bytes}, true, std::chrono::seconds(40));
           })
        .get();
  }

  testing::ServiceEnv env_;
  testing::ScopedEnv backend_{"VELMORA_SC_BACKEND", "supervised"};
  testing::ScopedEnv scan_{"VELMORA_PRIVATE_SERVER_LAN_SCAN", "off"};
  std::string ns_;
  bool made_ = false;
  pid_t service_pid_ = -1;
};

TEST_F(NamespaceRoundTripTest, EnableBringsTheHomeTunnelUpAndDisableRemovesIt) {
  std::vector<std::string> args = {"ip", "netns", "exec", ns_, VELMORA_PRIVATE_SERVER_SERVICE, "--run-service"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&service_pid_, "ip", nullptr, nullptr, argv.data(), environ), 0);

  // The token file is written before the listener opens; the first status answer shows it listens.
  std::string token;
  testing::RawReply status;
  for (int i = 0; i < 500 && status.status != 200; ++i) {
    token = testing::read_file(env_.data_dir() / "private-server-token");
    if (!token.empty())
      status = request(testing::make_request("GET", "/status", {"x-velmora-private-server-token: " + token}));
    if (status.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status.status, 200) << status.bytes;
  std::string header = "x-velmora-private-server-token: " + token;

  testing::RawReply enabled = request(testing::make_request("POST", "/enable", {header}, "{}"));
  ASSERT_EQ(enabled.status, 200) << enabled.body << testing::read_file(env_.data_dir() / "private-server.log");
  EXPECT_NE(enabled.body.find(R"("enabled":true,)"), std::string::npos) << enabled.body;
  EXPECT_NE(enabled.body.find(R"("tunnelState":"running")"), std::string::npos);
  EXPECT_EQ(output_in({"wg", "show", "VelmoraHome", "listen-port"}), "51821");
  EXPECT_NE(output_in({"ip", "-4", "address", "show", "dev", "VelmoraHome"}).find("10.100.0.254/24"), std::string::npos);
  EXPECT_EQ(output_in({"sysctl", "-n", "net.ipv4.ip_forward"}), "1");
  EXPECT_NE(output_in({"nft", "list", "table", "ip", "velmora_nat"}).find("masquerade"), std::string::npos);

  testing::RawReply disabled = request(testing::make_request("POST", "/disable", {header}));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_NE(disabled.body.find(R"("enabled":false,)"), std::string::npos) << disabled.body;
  EXPECT_NE(disabled.body.find(R"("tunnelState":"missing")"), std::string::npos);
  EXPECT_FALSE(in({"ip", "link", "show", "dev", "VelmoraHome"}));
  EXPECT_FALSE(in({"nft", "list", "table", "ip", "velmora_nat"}));

  ::kill(service_pid_, SIGTERM);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(service_pid_, &wait_status, 0), service_pid_);
  service_pid_ = -1;
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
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

}  // namespace velmora::private_server
