// A fake private server service on 127.0.0.1 for tests: the token file in a shared data folder it is
// given, the token check on every route, and a small home server behind the routes (enabled flag,
// key, relay endpoint, peers) whose replies a test can replace route by route.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_server.h"

namespace velmora::testing {

class FakePrivateServer {
 public:
  // Writes `token` followed by a line break to private-server-token in `shared_dir`.
  explicit FakePrivateServer(std::filesystem::path shared_dir, std::string token = "service-token-1");

  std::string url() const { return server_.url(); }
  LoopbackServer& server() { return server_; }

  // Replaces one route's reply (the token is still checked first).
  void reply(const std::string& method, const std::string& path, int status, std::string body);

  void set_enabled(bool enabled);
  void set_public_key(std::optional<std::string> key);
  // Whether an /enable with a relay address gets a relay endpoint ("relay.example:4242").
  void set_relay_reachable(bool reachable);
  void set_local_devices(nlohmann::json reply);
  void set_peer_stats(nlohmann::json reply);
  nlohmann::json peers() const;

  // "METHOD /path" and, when the request had one, " " and its body, in the order received.
  std::vector<std::string> log() const;
  void clear_log() { server_.clear_requests(); }

 private:
  nlohmann::json status_locked() const;
  void route(const std::string& method, const std::string& path,
             std::function<void(const RecordedRequest&, httplib::Response&)> handler);

  std::string token_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> public_key_ = "HSKEY+/=";
  std::optional<std::string> relay_endpoint_;
  bool relay_reachable_ = true;
  nlohmann::json peers_ = nlohmann::json::array();
  nlohmann::json local_devices_ = {{"devices", {{{"ip", "192.168.1.20"}, {"isOnline", true}}}}};
  nlohmann::json peer_stats_ = {{"peers", {{{"publicKey", "P1"}, {"bytesSent", 10}}}}};
  LoopbackServer server_;
};

}  // namespace velmora::testing
