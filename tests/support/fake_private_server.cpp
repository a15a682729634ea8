// The fake private server service's routes.
#include "tests/support/fake_private_server.h"

#include "tests/support/temp_dir.h"

namespace velmora::testing {

namespace {

// Takes text that is already serialized, so fixed replies can be raw literals. It returns void,
// which lets handlers write "return json_reply(...)" to leave early.
void json_reply(httplib::Response& reply, int status, const std::string& body) {
  reply.status = status;
  reply.set_content(body, "application/json");
}

}  // namespace

// Writes the token file, then registers the routes, which read and change the state under mutex_.
// Tests steer that state through the setters and see what clients did through peers() and log().
FakePrivateServer::FakePrivateServer(std::filesystem::path shared_dir, std::string token) : token_(std::move(token)) {
  std::filesystem::create_directories(shared_dir);
  // The file ends in a newline, but route() compares the header with the bare token, so a client
  // must strip the newline after reading.
  write_file(shared_dir / "private-server-token", token_ + "\n");

  route("GET", "/status", [this](const RecordedRequest&, httplib::Response& reply) {
    std::lock_guard lock(mutex_);
    json_reply(reply, 200, status_locked().dump());
  });
  route("GET", "/public-key", [this](const RecordedRequest&, httplib::Response& reply) {
    std::lock_guard lock(mutex_);
    // With no key set this route fails with 500, whereas /status still answers and reports the key
    // as null.
    if (!public_key_) return json_reply(reply, 500, R"({"error":"no key"})");
    json_reply(reply, 200, nlohmann::json{{"publicKey", *public_key_}}.dump());
  });
  route("POST", "/enable", [this](const RecordedRequest& request, httplib::Response& reply) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    enabled_ = true;
    // The service is enabled in either case. The relay endpoint is set only if the body names a
    // relay and the relay counts as reachable; otherwise an earlier endpoint stays as it was.
    if (body.is_object() && body.contains("relayWsUrl") && relay_reachable_) relay_endpoint_ = "relay.example:4242";
    json_reply(reply, 200, status_locked().dump());
  });
  route("POST", "/disable", [this](const RecordedRequest&, httplib::Response& reply) {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    // Disabling drops the relay endpoint but keeps the peers, so peerCount is unchanged.
    relay_endpoint_.reset();
    json_reply(reply, 200, status_locked().dump());
  });
  route("POST", "/add-peer", [this](const RecordedRequest& request, httplib::Response& reply) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    // Refused before the lock is taken and before anything is stored. Testing for an object first
    // also covers a malformed body, which parses to a discarded value.
    if (!body.is_object() || !body.contains("publicKey") || !body["publicKey"].is_string())
      return json_reply(reply, 500, R"({"error":"publicKey is required"})");
    std::lock_guard lock(mutex_);
    nlohmann::json peer{{"userId", body.value("userId", "")},
                        {"publicKey", body["publicKey"]},
                        {"wgIp", body.value("wgIp", "10.100.0.2")},
                        {"addedAt", "2026-12-13T17:51:52Z"}};
    // Peers are appended without looking for the same key, so adding one twice raises peerCount by
    // 2.
    peers_.push_back(peer);
    json_reply(reply, 200, peer.dump());
  });
  route("DELETE", "/remove-peer", [](const RecordedRequest&, httplib::Response& reply) {
    json_reply(reply, 200, R"({"success":true})");
  });
  route("GET", "/peer-stats", [this](const RecordedRequest&, httplib::Response& reply) {
    std::lock_guard lock(mutex_);
    json_reply(reply, 200, peer_stats_.dump());
  });
  route("GET", "/local-devices", [this](const RecordedRequest&, httplib::Response& reply) {
    std::lock_guard lock(mutex_);
    json_reply(reply, 200, local_devices_.dump());
  });
  route("POST", "/scan-now", [](const RecordedRequest&, httplib::Response& reply) {
    json_reply(reply, 200, R"({"success":true})");
  });
  // Registered on the server directly and not through route(), so this reply does not depend on
  // the token.
  server_.on_any([](const RecordedRequest&, httplib::Response& reply) { json_reply(reply, 404, R"({"error":"not_found"})"); });
}

// Wraps the handler in the token check, so the handlers themselves need none. A missing header
// compares unequal to token_ and gets the same 401 as a wrong one.
void FakePrivateServer::route(const std::string& method, const std::string& path,
                              std::function<void(const RecordedRequest&, httplib::Response&)> handler) {
  server_.on(method, path, [this, handler = std::move(handler)](const RecordedRequest& request, httplib::Response& reply) {
    if (request.header("x-velmora-private-server-token") != token_)
      return json_reply(reply, 401, R"({"error":"unauthorized"})");
    handler(request, reply);
  });
}

// Gives a fixed answer that neither reads nor changes the service's state. It goes through
// route(), so the token is still required, and the body is moved into the handler, which outlives
// this call.
void FakePrivateServer::reply(const std::string& method, const std::string& path, int status, std::string body) {
  route(method, path, [status, body = std::move(body)](const RecordedRequest&, httplib::Response& reply) {
    json_reply(reply, status, body);
  });
}

// The caller must hold mutex_; locking here as well would deadlock. Missing values are sent as
// null so that the fields are present in each reply.
nlohmann::json FakePrivateServer::status_locked() const {
  nlohmann::json status;
  status["enabled"] = enabled_;
  status["publicKey"] = public_key_ ? nlohmann::json(*public_key_) : nlohmann::json(nullptr);
  status["listenPort"] = 51821;
  status["relayEndpoint"] = relay_endpoint_ ? nlohmann::json(*relay_endpoint_) : nlohmann::json(nullptr);
  status["tunnelState"] = enabled_ ? "running" : "stopped";
  status["peerCount"] = peers_.size();
  return status;
}

// Changes the flag alone: tunnelState follows it, but unlike /disable this keeps a relay endpoint
// set earlier.
void FakePrivateServer::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

void FakePrivateServer::set_public_key(std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  public_key_ = std::move(key);
}

// Read only when /enable is handled, so an endpoint already assigned stays until /disable.
void FakePrivateServer::set_relay_reachable(bool reachable) {
  std::lock_guard lock(mutex_);
  relay_reachable_ = reachable;
}

void FakePrivateServer::set_local_devices(nlohmann::json reply) {
  std::lock_guard lock(mutex_);
  local_devices_ = std::move(reply);
}

void FakePrivateServer::set_peer_stats(nlohmann::json reply) {
  std::lock_guard lock(mutex_);
  peer_stats_ = std::move(reply);
}

nlohmann::json FakePrivateServer::peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

// One line per recorded request. The body is added only when there is one, so requests without a
// body have no trailing space to match.
std::vector<std::string> FakePrivateServer::log() const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests()) {
    std::string line = request.method + " " + request.target();
    if (!request.body.empty()) line += " " + request.body;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace velmora::testing
