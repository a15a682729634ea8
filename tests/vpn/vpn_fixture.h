// A VPN client in a test: a signed-in core against the fake backend, a fake tunnel service on
// loopback with its token in a private shared data folder, and a sleeper that only records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/src/vpn/vpn_state.h"
#include "tests/core/session_fixture.h"
#include "tests/support/fake_tunnel_service.h"

namespace velmora::desktop::vpn::testing {

using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;

class VpnWorld {
 public:
  VpnWorld() : tunnel(session.world.root() / "programdata" / "VelmoraAI") {
    state.preferences_dir = session.data_dir();
    state.shared_data_dir = session.world.root() / "programdata" / "VelmoraAI";
    state.tunnel_service_url = tunnel.url();
    // The fake service listens as the test's own user.
    state.service_owner = ::geteuid();
  }

  core::DesktopCore& core() { return *session.core; }
  void sign_in() { session.sign_in(); }
  velmora::testing::FakeBackend& backend() { return session.backend; }

  // Answers a backend route with a fixed status and body.
  void answer(const std::string& method, const std::string& path, int status, const std::string& body) {
    backend().on(method, path, [status, body](const BackendRequest&) { return BackendResponse::json(status, body); });
  }
  // The paths of the backend's requests below /api/vpn (and discovery), in order.
  std::vector<std::string> vpn_calls() const {
    std::vector<std::string> out;
    for (const auto& r : session.backend.requests())
      if (r.path.starts_with("/api/")) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::string log_text() const { return session.log_text(); }

  core::testing::SessionWorld session;
  velmora::testing::FakeTunnelService tunnel;
  VpnState state;
  RecordingSleeper sleeper;
  ScopedTime time{&velmora::clock(), &sleeper};
};

// A provisioning reply with an assignment of the given ids.
inline std::string provision_reply(const std::string& id = "as-1", const std::string& node = "node-1",
                                   const std::string& peer = "peer-1", const std::string& config = "[Interface]\n") {
  nlohmann::json body = {{"data", {{"assignment", {{"id", id}, {"nodeId", node}, {"peerId", peer}, {"configText", config}}}}}};
  return body.dump();
}

}  // namespace velmora::desktop::vpn::testing
