// The enable and disable flows against the real home server service, run inside a network namespace
// made by the test: the service, the fake backend's listener and the flows' requests all live there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/src/auth/signing_key.h"
#include "core/src/startup/core_startup.h"
#include "desktop/src/home_server/home_server_flows.h"
#include "tests/core/core_fixture.h"
#include "tests/support/fake_backend.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_wait.h"
#include "tests/support/service_env.h"

namespace velmora::desktop::testing {
namespace {

#ifdef VELMORA_PRIVATE_SERVER_SERVICE

class HomeServerNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = std::make_unique<velmora::testing::NetworkNamespace>("velmora-hsc");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  }

  void TearDown() override {
    if (!ns_) return;
    // Whatever still runs in the namespace (service, supervisor, tunnel role) goes with it.
    velmora::testing::kill_processes_in(ns_->name());
    if (service_pid_ > 0) ::waitpid(service_pid_, nullptr, 0);
    ns_.reset();
  }

  // Runs `work` on a thread that has entered the namespace; sockets it opens live there.
  template <class F>
  auto in_namespace(F work) {
    return velmora::testing::in_namespace(ns_->name(), work);
  }

  core::testing::CoreWorld world_;
  velmora::testing::ServiceEnv env_;
  velmora::testing::ScopedEnv sc_backend_{"VELMORA_SC_BACKEND", "supervised"};
  velmora::testing::ScopedEnv scan_{"VELMORA_PRIVATE_SERVER_LAN_SCAN", "off"};
  std::unique_ptr<velmora::testing::NetworkNamespace> ns_;
  pid_t service_pid_ = -1;
};

TEST_F(HomeServerNamespaceTest, EnableRegistersTheRealServiceAndDisableDeregistersIt) {
  using velmora::testing::FakeBackend;
  auto backend = in_namespace([] { return std::make_unique<FakeBackend>(); });
  velmora::testing::ScopedEnv backend_url("KOSSAM_MAIN_BACKEND_BASE_URL", backend->url().c_str());
  auto started = core::core_startup(core::testing::test_paths());
  ASSERT_TRUE(started.ok()) << started.error().full();
  core::CoreHandle core = *started;
  backend->add_account("tester@example.com", "secret");
  backend->register_device_key(core->identity.device_id, core::encode_spki(*core->signing_key.get().value()));
  auto tokens = backend->issue_tokens("tester@example.com");
  ASSERT_TRUE(core::store_login(*core, {tokens.access_token, tokens.refresh_token,
                                                 std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch()).count() + 3600})
                  .ok());
  const std::string peer_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  backend->reply("GET", "/api/vpn/nodes", 200,
                 R"({"nodes":[{"nodeId":"n1","vpnEndpointHost":"127.0.0.1","latencyTestUrl":"http://probe"}]})");
  backend->reply("POST", "/api/home-server/relay-auth-token", 200, R"({"token":"relay-token"})");
  backend->reply("POST", "/api/home-server/register", 200,
                 R"({"server":{"peers":[{"publicKey":")" + peer_key + R"(","wgIp":"10.100.0.7"}]}})");
  backend->reply("DELETE", "/api/home-server/deregister", 200, "{}");

  service_pid_ = velmora::testing::spawn_in_namespace(ns_->name(), VELMORA_PRIVATE_SERVER_SERVICE, {"--run-service"});
  ASSERT_GT(service_pid_, 0);

  home_server::HomeServerInputs inputs;
  inputs.endpoint = home_server::default_private_server_endpoint();
  ASSERT_EQ(inputs.endpoint.shared_data_dir, env_.data_dir());
  inputs.measure_node_latency = [](const std::string&) { return home_server::NodeLatency{true, 12, std::nullopt}; };

  // The token file comes before the listener; the first real status shows it listens.
  home_server::HomeServerStatus status;
  const bool listening = velmora::testing::wait_while_running(service_pid_, [&] {
    status = in_namespace([&] { return home_server::fetch_home_server_status(inputs.endpoint); });
    return status.tunnelState != "service_unavailable";
  });
  ASSERT_TRUE(listening) << "the service ended before it listened";

  auto enabled = in_namespace([&] { return home_server::activate_home_server(*core, inputs, std::string("Home")); });
  ASSERT_TRUE(enabled.ok()) << enabled.error().message();
  EXPECT_EQ(enabled->listenPort, 51821);
  EXPECT_EQ(enabled->peerCount, 1u);
  // The status read at the end may catch the tunnel service while adding the peer restarts it; a
  // loaded machine can take seconds to bring the tunnel back.
  (void)velmora::testing::wait_while_running(service_pid_, [&] {
    if (status.tunnelState == "running") return true;
    status = in_namespace([&] { return home_server::fetch_home_server_status(inputs.endpoint); });
    return status.tunnelState == "running";
  });
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.tunnelState, "running");
  ASSERT_TRUE(enabled->publicKey);
  const std::string key = *enabled->publicKey;
  EXPECT_EQ(key.size(), 44u);
  // The service could not reach a relay inside the namespace, so the server registers as direct.
  EXPECT_FALSE(enabled->relayEndpoint);
  EXPECT_EQ(backend->last_request_to("/api/home-server/relay-auth-token").body, R"({"publicKey":")" + key + R"("})");
  EXPECT_EQ(backend->last_request_to("/api/home-server/register").body,
            R"({"listenPort":51821,"publicKey":")" + key + R"(","zarvoNetworkName":"Home"})");
  EXPECT_TRUE(backend->signature_failures().empty());

  auto disabled = in_namespace([&] { return home_server::deactivate_home_server(*core, inputs); });
  ASSERT_TRUE(disabled.ok()) << disabled.error().message();
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(backend->last_request_to("/api/home-server/deregister").body, R"({"publicKey":")" + key + R"("})");

  ::kill(service_pid_, SIGTERM);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(service_pid_, &wait_status, 0), service_pid_);
  service_pid_ = -1;
}

#endif

}  // namespace
}  // namespace velmora::desktop::testing
