// A stand-in for the tunnel service's loopback API: GET /status, POST /connect and POST /disconnect
// behind the token header, with the replies a test chooses, and a record of every request.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace velmora::testing {

class FakeTunnelService {
 public:
  // Writes the token file into `shared_data_dir` (created when missing); listens on a free port.
  explicit FakeTunnelService(const std::filesystem::path& shared_data_dir, std::string token = "tunnel-token");

  std::string url() const { return server_.url(); }
  const std::string& token() const { return token_; }

  // The status body every successful route answers (compact JSON).
  void set_status(std::string body);
  // The connected body for a node; the idle body.
  static std::string connected_body(const std::string& assignment_id, const std::string& node_id,
                                    const std::string& peer_id);
  static std::string idle_body();
  // A fixed reply for one route, overriding the status body.
  void reply(const std::string& method, const std::string& path, int status, std::string body);
  // Runs before the route answers (e.g. to hold a connect until a test lets it go).
  void before(const std::string& path, std::function<void()> hook);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // "METHOD /path" of each request, in order.
  std::vector<std::string> calls() const;

 private:
  void answer(const std::string& method, const std::string& path, const RecordedRequest& request,
              httplib::Response& reply);

  LoopbackServer server_;
  std::string token_;
  mutable std::mutex mutex_;
  std::string status_body_;
  std::vector<std::pair<std::string, std::pair<int, std::string>>> fixed_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};

}  // namespace velmora::testing
