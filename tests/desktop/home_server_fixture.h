// The home server client in a test: a signed-in core against the loopback fake backend, the fake
// private server service, the shell with HomeServerState managed, and a replaced latency probe.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/auth/signing_key.h"
#include "desktop/src/home_server/home_server_state.h"
#include "tests/desktop/command_fixture.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_private_server.h"

namespace velmora::desktop::testing {

class HomeServerTest : public CommandTest {
 public:
  velmora::testing::FakeBackend fake_backend;
  std::unique_ptr<velmora::testing::FakePrivateServer> service;
  std::shared_ptr<HomeServerState> home = std::make_shared<HomeServerState>();
  std::map<std::string, home_server::NodeLatency> latencies;  // by address; others unreachable
  std::vector<std::string> probed;
  std::mutex probe_mutex;

  std::filesystem::path shared_dir() const { return world.root() / "programdata" / "VelmoraAI"; }

  // `signed_in` false leaves the core without a stored login.
  void start_home(bool signed_in = true) {
    fake_backend.add_account("tester@example.com", "secret");
    start(fake_backend.url());
    fake_backend.register_device_key(core->identity.device_id, core::encode_spki(*core->signing_key.get().value()));
    if (signed_in) {
      auto tokens = fake_backend.issue_tokens("tester@example.com");
      ASSERT_TRUE(core::store_login(*core, {tokens.access_token, tokens.refresh_token, kNow + 3600}).ok());
    }
    service = std::make_unique<velmora::testing::FakePrivateServer>(shared_dir());
    home->inputs.endpoint.base_url = service->url();
    home->inputs.endpoint.shared_data_dir = shared_dir();
    // The fake service listens as the test's own user.
    home->inputs.endpoint.service_owner = ::geteuid();
    home->inputs.measure_node_latency = [this](const std::string& address) {
      std::lock_guard lock(probe_mutex);
      probed.push_back(address);
      auto found = latencies.find(address);
      return found == latencies.end() ? home_server::NodeLatency{false, std::nullopt, std::string("timed out")}
                                      : found->second;
    };
    app = std::make_unique<velmora::testing::HeadlessHarness>([&](platform::HeadlessShell& shell) {
      shell.manage(std::make_shared<AppRuntime>(AppRuntime{core}));
      shell.manage(drive_state);
      shell.manage(home);
      shell.set_command_handler(dispatch_command);
    });
  }

  // A fresh service with its default state, on a new port.
  void restart_service() {
    service = std::make_unique<velmora::testing::FakePrivateServer>(shared_dir());
    home->inputs.endpoint.base_url = service->url();
  }

  // The service stops: nothing listens on its port any more, the token file stays.
  void stop_service() {
    const std::string url = service->url();
    service.reset();
    home->inputs.endpoint.base_url = url;
  }

  // Home-server and VPN requests the backend received: "METHOD target" and " body" when one was sent.
  std::vector<std::string> backend_log() const {
    std::vector<std::string> out;
    for (const auto& request : fake_backend.requests()) {
      if (!request.path.starts_with("/api/home-server") && !request.path.starts_with("/api/vpn")) continue;
      std::string line = request.method + " " + request.target;
      if (!request.body.empty()) line += " " + request.body;
      out.push_back(std::move(line));
    }
    return out;
  }

  // Event labels and the answer of the one call, in the order the bridge wrote them.
  std::vector<std::string> activity_and_answer(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const size_t before = app->lines().size();
    (void)call(name, args);
    std::vector<std::string> out;
    const auto lines = app->lines();
    for (size_t i = before; i < lines.size(); ++i) {
      const auto& line = lines[i];
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_object()) continue;
      if (value.value("event", "") == "home-server-activity") out.push_back("event " + value["payload"]["label"].get<std::string>());
      // The answer as the bridge wrote it, so the key order shows.
      else if (value.contains("ok")) out.push_back("ok " + line.substr(line.find("\"ok\":") + 5, line.size() - line.find("\"ok\":") - 6));
      else if (value.contains("error")) out.push_back("error " + value["error"].get<std::string>());
    }
    return out;
  }
};

}  // namespace velmora::desktop::testing
