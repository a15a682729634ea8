// The fake tunnel service on loopback.
#include "tests/support/fake_tunnel_service.h"

#include "tests/support/temp_dir.h"

namespace velmora::testing {

FakeTunnelService::FakeTunnelService(const std::filesystem::path& shared_data_dir, std::string token)
    : token_(std::move(token)), status_body_(idle_body()) {
  std::filesystem::create_directories(shared_data_dir);
  // The file ends in a line break but answer() compares with the bare token, so a client has to
  // trim what it reads.
  write_file(shared_data_dir / "pelgrun-token", token_ + "\r\n");
  // Each path is registered for both methods, so a call with the wrong method also reaches
  // answer() and gets its 404 there.
  for (const char* method : {"GET", "POST"})
    for (const char* path : {"/status", "/connect", "/disconnect"})
      server_.on(method, path, [this, m = std::string(method), p = std::string(path)](const RecordedRequest& request,
                                                                                      httplib::Response& reply) {
        answer(m, p, request, reply);
      });
}

// The ids are pasted in without escaping, so they must not contain quotes or backslashes. The node
// id appears twice, at the top level and in the assignment.
std::string FakeTunnelService::connected_body(const std::string& assignment_id, const std::string& node_id,
                                              const std::string& peer_id) {
  return R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,)"
         R"("message":"Pelgrun is connected.","connectedNodeId":")" +
         node_id + R"(","assignment":{"id":")" + assignment_id + R"(","nodeId":")" + node_id + R"(","peerId":")" +
         peer_id + R"("}})";
}

std::string FakeTunnelService::idle_body() {
  return R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,)"
         R"("message":"Pelgrun is off.","connectedNodeId":null,"assignment":null})";
}

// One body serves all three paths, and a POST to /connect does not change it: a test that wants
// /status to say connected sets that itself.
void FakeTunnelService::set_status(std::string body) {
  std::lock_guard lock(mutex_);
  status_body_ = std::move(body);
}

void FakeTunnelService::reply(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Entries are only added. answer() goes through them all and keeps the last match, so a later
  // reply for the same route replaces an earlier one.
  fixed_.emplace_back(method + " " + path, std::pair{status, std::move(body)});
}

// Matches the path under either method. Several hooks for one path run in the order they were
// added.
void FakeTunnelService::before(const std::string& path, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.emplace_back(path, std::move(hook));
}

std::vector<std::string> FakeTunnelService::calls() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

void FakeTunnelService::answer(const std::string& method, const std::string& path, const RecordedRequest& request,
                               httplib::Response& reply) {
  std::vector<std::function<void()>> hooks;
  std::optional<std::pair<int, std::string>> fixed;
  std::string body;
  {
    // Everything is copied under the lock before the hooks run, so a set_status() or reply() made
    // from a hook takes effect with the next request.
    std::lock_guard lock(mutex_);
    for (const auto& [p, hook] : hooks_)
      if (p == path) hooks.push_back(hook);
    for (const auto& [key, value] : fixed_)
      if (key == method + " " + path) fixed = value;
    body = status_body_;
  }
  // Run without the lock: a hook may block for long or call this object's setters, which take the
  // same mutex. Hooks come before the token check, so they run for refused requests too.
  for (const auto& hook : hooks) hook();
  if (request.header("x-velmora-pelgrun-token") != token_) {
    reply.status = 401;
    reply.set_content(R"({"error":"pelgrun_unauthorized","success":false})", "application/json");
    return;
  }
  // Comes before the method check, so a fixed reply can also answer a method the route would
  // refuse.
  if (fixed) {
    reply.status = fixed->first;
    reply.set_content(fixed->second, "application/json");
    return;
  }
  // True when exactly one side holds: POST /status gives true != false, so 404; POST /connect
  // gives false != false, so 200.
  const bool wrong_method = (path == "/status") != (method == "GET");
  reply.status = wrong_method ? 404 : 200;
  reply.set_content(wrong_method ? R"({"error":"not_found","success":false})" : body, "application/json");
}

}  // namespace velmora::testing
