// A fake main backend on 127.0.0.1 for tests and local runs: accounts and tokens, device-key
// registration, drive-service discovery and sessions, the web handoff and the dashboard sources.
// It keeps every request with its header fields in wire order and checks every device signature
// against the registered public key.
//
//   velmora::testing::FakeBackend backend;
//   backend.add_account("a@example.com", "secret");
//   ... point KOSSAM_MAIN_BACKEND_BASE_URL at backend.url() ...
//   EXPECT_TRUE(backend.signature_failures().empty());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/raw_tcp_server.h"

namespace velmora::testing {

enum class SignatureCheck { Absent, Verified, Failed };

struct BackendRequest {
  std::string method;
  std::string target;  // as sent: path, and "?" with the query when there is one
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order
  std::string body;
  SignatureCheck signature = SignatureCheck::Absent;
  std::string signature_problem;  // why a check failed

  // The first value of a header, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
  // The bearer token of the Authorization header, if any.
  std::optional<std::string> bearer() const;
};

struct BackendResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;     // never answer (until the server stops)
  bool cut_body = false;  // announce the whole body, send half of it, close
  bool stall_after_head = false;  // send the head and half the body, then never more (until the server stops)

  static BackendResponse json(int status, std::string body);
};

using BackendHandler = std::function<BackendResponse(const BackendRequest& request)>;

// Tokens the fake hands out for an account.
struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const;

  void add_account(std::string email, std::string password);
  // Tokens for an account without a login request (a stored login that tests write themselves).
  IssuedTokens issue_tokens(const std::string& email);
  // expires_in of login and refresh replies (seconds); none leaves it out of the reply.
  void set_token_lifetime(std::optional<int64_t> seconds);
  // Lets signed requests of a device whose key was never registered through (a local run, where the
  // desktop program registers its key only with its first drive session); bad signatures still fail.
  void accept_unregistered_devices(bool on);
  // Discovery's maintenance flag.
  void set_maintenance(bool on);
  // Registers a device's public key (SubjectPublicKeyInfo DER) as the signing-key route would.
  void register_device_key(const std::string& device_id, const std::string& spki_der);
  std::optional<std::string> registered_key(const std::string& device_id) const;

  // Replaces the reply of a method and path (the query is not part of the match). A later handler
  // for the same route wins.
  void on(std::string method, std::string path, BackendHandler handler);
  void reply(std::string method, std::string path, int status, std::string body,
             std::string content_type = "application/json");

  std::vector<BackendRequest> requests() const;
  std::vector<BackendRequest> requests_to(std::string_view path) const;
  // The last request to a path (an empty record when there was none).
  BackendRequest last_request_to(std::string_view path) const;
  size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Descriptions of requests that carried a signature that did not verify.
  std::vector<std::string> signature_failures() const;
  // Whether the request's signature verifies over the given path and query instead of the ones on
  // the wire (the client signs a route before it is percent-encoded).
  bool signature_covers(const BackendRequest& request, std::string_view path, std::string_view query) const;

  // The built-in reply of a route, for handlers that only add to it (e.g. a delay).
  BackendResponse default_reply(const BackendRequest& request);

 private:
  struct Route {
    std::string method;
    std::string path;
    BackendHandler handler;
  };

  void serve(RawConnection& connection);
  BackendResponse dispatch(BackendRequest& request);
  void check_signature(BackendRequest& request);
  std::optional<std::string> account_of(const BackendRequest& request) const;
  IssuedTokens issue_locked(const std::string& email);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> passwords_;        // email -> password
  std::map<std::string, std::string> access_tokens_;    // token -> email
  std::map<std::string, std::string> refresh_tokens_;   // token -> email
  std::map<std::string, std::string> device_keys_;      // device id -> SPKI DER
  std::set<std::string> nonces_;
  std::optional<int64_t> token_lifetime_ = 3600;
  bool maintenance_ = false;
  bool accept_unregistered_ = false;
  uint64_t counter_ = 0;
  std::vector<Route> routes_;
  std::vector<BackendRequest> requests_;
  std::unique_ptr<RawTcpServer> server_;  // last: stops before the state above goes
};

}  // namespace velmora::testing
