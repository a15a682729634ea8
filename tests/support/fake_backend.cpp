// The fake main backend: a small HTTP/1.1 server on RawTcpServer (so header order is kept as sent),
// routes by method and path, and OpenSSL checks of the device signature on every signed request.
#include "tests/support/fake_backend.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/http_status.h"
#include "base/rfc3339.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

// Answers HTTP/1.1 requests from in-memory state. For each request on a connection, serve parses
// the bytes, checks the device signature, records the request, and lets dispatch choose between a
// handler set by the test and default_reply; render turns the result back into bytes. One
// non-recursive mutex guards the accounts, tokens, keys, nonces, routes and recorded requests.
// Public methods take it themselves, so code already holding it must not call them, url() and
// port() excepted; issue_locked is the helper that expects it to be held.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits one complete raw request and returns nothing when the blank line after the head is absent
// or the request line lacks two separate spaces. Everything after that blank line becomes the
// body; Content-Length is not consulted here.
std::optional<BackendRequest> parse_request(std::string_view raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = raw.substr(0, head_end);
  BackendRequest request;
  request.body = std::string(raw.substr(head_end + 4));
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target is what lies between the first and the last space. For "GET /status?x=1 HTTP/1.1"
  // these are at 3 and 15, which gives the 11 characters "/status?x=1"; a target with spaces
  // inside would stay whole.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t question = request.target.find('?');
  // Without a question mark, question is npos and substr takes the whole target.
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = field.find(':');
    // A header line without a colon is dropped, so it does not show up in the recorded headers.
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return request;
}

std::string render(const BackendResponse& response, bool head_only) {
  std::string reason(velmora::reason_phrase(static_cast<uint16_t>(response.status)));
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + (reason.empty() ? "Unknown" : reason) + "\r\n";
  if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // The length is that of the full body even when head_only leaves the body out, as HTTP allows
  // for a HEAD reply.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
  if (!head_only) out += response.body;
  return out;
}

bool verify_p256(const std::string& spki_der, std::string_view message, const std::vector<uint8_t>& signature) {
  // d2i_PUBKEY moves the pointer it is given past the key, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 means success: OpenSSL also reports failure as 0 or a negative number. The && chain
  // keeps a null context out of the later calls, and both objects are freed on success and failure
  // alike.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

json parsed_body(const BackendRequest& request) {
  // The false turns off exceptions, so malformed JSON comes back as discarded and is replaced by
  // null. text_member then yields empty strings, and a broken login body ends in an ordinary 401
  // rather than an exception on the server's thread.
  json value = json::parse(request.body, nullptr, false);
  return value.is_discarded() ? json() : value;
}

std::string text_member(const json& value, const char* key) {
  // contains has to come first, because operator[] on a const json object is undefined for a
  // missing key.
  if (value.is_object() && value.contains(key) && value[key].is_string()) return value[key].get<std::string>();
  return {};
}

BackendResponse error_reply(int status, const char* code) {
  return BackendResponse::json(status, json{{"error", code}}.dump());
}

}  // namespace

std::optional<std::string> BackendRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> BackendRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

std::optional<std::string> BackendRequest::bearer() const {
  auto value = header("Authorization");
  // The scheme is matched with its exact case and one space. parse_request has already trimmed the
  // value, so a header of "Bearer " with no token arrives as "Bearer" and gives none.
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

BackendResponse BackendResponse::json(int status, std::string body) {
  BackendResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

FakeBackend::FakeBackend() {
  // The callback holds this, so the object has to stay at one address, which the deleted copy
  // operations ensure.
  server_ = std::make_unique<RawTcpServer>([this](RawConnection& connection) { serve(connection); });
}

FakeBackend::~FakeBackend() { server_.reset(); }

std::string FakeBackend::url() const { return server_->url(); }
int FakeBackend::port() const { return server_->port(); }

void FakeBackend::add_account(std::string email, std::string password) {
  std::lock_guard lock(mutex_);
  passwords_[std::move(email)] = std::move(password);
}

// The caller holds mutex_. The counter is shared with drive sessions and web handoff codes, so a
// number is not used twice: a first login gives access-1 and refresh-1, and a drive session after
// it drive-2. Earlier access tokens stay valid.
IssuedTokens FakeBackend::issue_locked(const std::string& email) {
  ++counter_;
  IssuedTokens tokens{"access-" + std::to_string(counter_), "refresh-" + std::to_string(counter_)};
  access_tokens_[tokens.access_token] = email;
  refresh_tokens_[tokens.refresh_token] = email;
  return tokens;
}

IssuedTokens FakeBackend::issue_tokens(const std::string& email) {
  std::lock_guard lock(mutex_);
  return issue_locked(email);
}

// The lifetime is only reported to the client. account_of does not look at age, so an access token
// still works after its expires_in has passed.
void FakeBackend::set_token_lifetime(std::optional<int64_t> seconds) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = seconds;
}

void FakeBackend::accept_unregistered_devices(bool on) {
  std::lock_guard lock(mutex_);
  accept_unregistered_ = on;
}

void FakeBackend::set_maintenance(bool on) {
  std::lock_guard lock(mutex_);
  maintenance_ = on;
}

void FakeBackend::register_device_key(const std::string& device_id, const std::string& spki_der) {
  std::lock_guard lock(mutex_);
  device_keys_[device_id] = spki_der;
}

// Takes the lock itself, so check_signature and default_reply call it before they lock.
std::optional<std::string> FakeBackend::registered_key(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = device_keys_.find(device_id);
  if (it == device_keys_.end()) return std::nullopt;
  return it->second;
}

// Routes are only appended; dispatch searches from the end, which is how a later one wins. A
// method of "*" matches any method, while the path must be equal.
void FakeBackend::on(std::string method, std::string path, BackendHandler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeBackend::reply(std::string method, std::string path, int status, std::string body, std::string content_type) {
  // Captures by value, since the handler outlives this call and may serve many requests.
  on(std::move(method), std::move(path), [=](const BackendRequest&) {
    BackendResponse response = BackendResponse::json(status, body);
    response.content_type = content_type;
    return response;
  });
}

// Returns a copy, so callers can walk the list without the lock while the server goes on
// recording.
std::vector<BackendRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<BackendRequest> FakeBackend::requests_to(std::string_view path) const {
  std::vector<BackendRequest> out;
  for (auto& request : requests())
    if (request.path == path) out.push_back(request);
  return out;
}

BackendRequest FakeBackend::last_request_to(std::string_view path) const {
  auto matching = requests_to(path);
  return matching.empty() ? BackendRequest{} : matching.back();
}

size_t FakeBackend::count(std::string_view method, std::string_view path) const {
  size_t n = 0;
  for (const auto& request : requests())
    if (request.method == method && request.path == path) ++n;
  return n;
}

// Only the recorded requests go. Nonces already seen are kept, so replaying an old one after a
// clear still fails.
void FakeBackend::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Lists failures of each kind, including missing signed headers, a reused nonce and an
// unregistered device, even if accept_unregistered_devices let that request through. Requests
// without a signature are not listed.
std::vector<std::string> FakeBackend::signature_failures() const {
  std::vector<std::string> out;
  for (const auto& request : requests())
    if (request.signature == SignatureCheck::Failed)
      out.push_back(request.method + " " + request.target + ": " + request.signature_problem);
  return out;
}

void FakeBackend::serve(RawConnection& connection) {
  for (;;) {
    std::string raw = connection.read_request();
    if (raw.empty()) return;
    auto parsed = parse_request(raw);
    if (!parsed) return;
    BackendRequest request = std::move(*parsed);
    // Must run before the request is recorded, so that the stored copy carries the outcome.
    check_signature(request);
    {
      // The lock ends with this block because dispatch locks again. Recording before replying
      // means a client that has its answer can count on the request being in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    BackendResponse response = dispatch(request);
    if (response.stall) {
      connection.wait_for_stop(std::chrono::hours(1));
      return;
    }
    std::string bytes = render(response, request.method == "HEAD");
    if (response.cut_body || response.stall_after_head) {
      // Drops half the body plus one byte, so the client gets less than Content-Length announced.
      // With a 10-byte body 6 bytes are held back and 4 are sent after the head; the extra byte
      // keeps a 1-byte body from going out whole.
      connection.send(std::string_view(bytes).substr(0, bytes.size() - response.body.size() / 2 - 1));
      if (response.stall_after_head) connection.wait_for_stop(std::chrono::hours(1));
      return;
    }
    if (!connection.send(bytes)) return;
  }
}

namespace {

// Builds the signed text: method in upper case, path, query, device id, timestamp and nonce,
// joined by line feeds with none at the end. An absent part leaves its line empty, so GET /usage
// without a query starts "GET\n/usage\n\n". The path and query are parameters so that
// signature_covers can try others than those received.
std::string canonical_text(const BackendRequest& request, std::string_view path, std::string_view query) {
  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return method + "\n" + std::string(path) + "\n" + std::string(query) + "\n" +
         request.header("X-App-Device-Id").value_or("") + "\n" + request.header("X-App-Timestamp").value_or("") + "\n" +
         request.header("X-App-Nonce").value_or("");
}

}  // namespace

// Leaves the nonces alone, so a recorded request can be tested again and again. It uses the key
// registered now, so registering another key for the device changes the answer.
bool FakeBackend::signature_covers(const BackendRequest& request, std::string_view path, std::string_view query) const {
  auto signature = request.header("X-App-Signature");
  auto device_id = request.header("X-App-Device-Id");
  if (!signature || !device_id) return false;
  auto key = registered_key(*device_id);
  auto der = velmora::base64_decode(*signature);
  return key && der && verify_p256(*key, canonical_text(request, path, query), *der);
}

void FakeBackend::check_signature(BackendRequest& request) {
  auto signature = request.header("X-App-Signature");
  // Without a signature header the request stays Absent, which is not counted as a failure.
  if (!signature) return;
  auto fail = [&](std::string why) {
    request.signature = SignatureCheck::Failed;
    request.signature_problem = std::move(why);
  };
  auto device_id = request.header("X-App-Device-Id");
  auto nonce = request.header("X-App-Nonce");
  if (!device_id || !request.header("X-App-Timestamp") || !nonce) return fail("signed headers missing");
  auto key = registered_key(*device_id);
  if (!key) return fail("no key registered for the device");
  auto der = velmora::base64_decode(*signature);
  if (!der) return fail("signature is not standard Base64");
  if (!verify_p256(*key, canonical_text(request, request.path, request.query), *der))
    return fail("signature does not verify");
  std::lock_guard lock(mutex_);
  // The nonce is stored only once the signature has verified, so a request with a bad signature
  // does not use it up. insert reports false when the nonce was already there, whichever device
  // sent it.
  if (!nonces_.insert(*nonce).second) return fail("nonce reused");
  request.signature = SignatureCheck::Verified;
}

std::optional<std::string> FakeBackend::account_of(const BackendRequest& request) const {
  auto token = request.bearer();
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(*token);
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

// The handler is copied out and called after the lock is released, because it may itself call
// default_reply, on or requests, which lock the same mutex.
BackendResponse FakeBackend::dispatch(BackendRequest& request) {
  BackendHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method == "*" || it->method == request.method) && it->path == request.path) {
        handler = it->handler;
        break;
      }
    }
  }
  if (handler) return handler(request);
  return default_reply(request);
}

// Works in stages, and their order decides the error: login, refresh and discovery need no
// credentials, the signing-key route needs a bearer token, and the rest need a token and a
// signature. An unknown path without a token therefore gets 401, not 404.
BackendResponse FakeBackend::default_reply(const BackendRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  json body = parsed_body(request);

  // Locks for itself, so the login and refresh branches close their own locked block before
  // calling it.
  auto token_reply = [&](const std::string& email) {
    std::lock_guard lock(mutex_);
    IssuedTokens tokens = issue_locked(email);
    json session{{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token}};
    if (token_lifetime_) session["expires_in"] = *token_lifetime_;
    return BackendResponse::json(200, json{{"session", session}}.dump());
  };

  if (method == "POST" && path == "/auth/login") {
    std::string email = text_member(body, "email");
    {
      std::lock_guard lock(mutex_);
      auto it = passwords_.find(email);
      // An unknown account and a wrong password get the same reply.
      if (it == passwords_.end() || it->second != text_member(body, "password"))
        return error_reply(401, "Invalid login credentials");
    }
    return token_reply(email);
  }
  if (method == "POST" && path == "/auth/refresh") {
    std::string email;
    {
      std::lock_guard lock(mutex_);
      auto it = refresh_tokens_.find(text_member(body, "refresh_token"));
      if (it == refresh_tokens_.end()) return error_reply(401, "invalid_refresh_token");
      // The email has to be copied before erase, which invalidates the iterator.
      email = it->second;
      refresh_tokens_.erase(it);  // refresh tokens are single-use
    }
    return token_reply(email);
  }
  if (method == "GET" && path == "/api/kossam/desktop/discovery") {
    std::lock_guard lock(mutex_);
    json kossam{{"baseUrl", url()},
                {"environment", "development"},
                {"minimumDesktopVersion", "0.1.742"},
                {"maintenance", maintenance_}};
    return BackendResponse::json(200, json{{"success", true}, {"kossam", kossam}}.dump());
  }

  // Everything below acts for a signed-in account.
  auto email = account_of(request);
  if (!email) return error_reply(401, "unauthorized");

  // Sits ahead of the signature check because a new device has no registered key to verify against
  // yet.
  if (method == "POST" && path == "/auth/desktop/signing-key") {
    std::string device_id = text_member(body, "deviceId");
    auto der = velmora::base64_decode(text_member(body, "publicKeyBase64"));
    if (device_id.empty() || !der) return error_reply(400, "invalid_signing_key");
    std::lock_guard lock(mutex_);
    std::string spki(der->begin(), der->end());
    // inserted is false when the device already had a key, so a first registration answers rotated
    // false and a second one true.
    auto [it, inserted] = device_keys_.insert_or_assign(device_id, spki);
    return BackendResponse::json(200, json{{"success", true}, {"rotated", !inserted}}.dump());
  }

  // The remaining routes also want the device signature.
  bool unregistered = request.signature == SignatureCheck::Failed && !registered_key(request.header("X-App-Device-Id").value_or(""));
  // Lets a failed check pass only if the device has no key and the switch is on. A request with no
  // signature is Absent, not Failed, and is still refused, as is a bad signature from a registered
  // device.
  bool let_through = unregistered && [&] {
    std::lock_guard lock(mutex_);
    return accept_unregistered_;
  }();
  if (request.signature != SignatureCheck::Verified && !let_through) return error_reply(401, "invalid_signature");

  if (method == "POST" && path == "/api/kossam/desktop/session") {
    // The same 3600 seconds appear in expiresInSeconds below; change both together. The drive
    // token is not stored, so account_of does not accept it as a bearer token.
    int64_t expires = velmora::unix_seconds_now() + 3600;
    std::lock_guard lock(mutex_);
    json session{{"token", "drive-" + std::to_string(++counter_)},
                 {"tokenType", "Bearer"},
                 {"expiresAt", velmora::format_rfc3339_utc(expires).value_or("")},
                 {"expiresInSeconds", 3600},
                 {"kossamBaseUrl", url() + "/drive"},
                 {"deviceId", text_member(body, "deviceId")},
                 {"sourceIp", "127.0.0.1"},
                 {"scopes", json::array({"files:read", "files:write"})}};
    return BackendResponse::json(200, json{{"desktopSession", session}}.dump());
  }
  if (method == "POST" && path == "/auth/web-token") {
    std::lock_guard lock(mutex_);
    return BackendResponse::json(200, json{{"url", url() + "/web/handoff?code=" + std::to_string(++counter_)}}.dump());
  }
  if (method == "GET" && path == "/auth/session") {
    return BackendResponse::json(200, json{{"user", {{"email", *email}}}}.dump());
  }
  // Initialised once, even with several connections at the same time, and never changed, so it is
  // read without the lock.
  static const std::map<std::string, json> kDashboardSources = {
      {"/user/profile", {{"displayName", "Velmora Tester"}}},
      {"/api/web-billing/status", {{"plan", "free"}, {"active", true}}},
      {"/usage", {{"storageBytes", 0}}},
      {"/api/web-billing/premium-ai/status", {{"enabled", false}}},
      {"/user/zarvo-limits", {{"daily", 100}}},
      {"/api/notifications", {{"items", json::array()}}},
      {"/api/store/my-store-plans", {{"plans", json::array()}}},
      {"/my-listings", {{"listings", json::array()}}},
      {"/user/referral-stats", {{"referrals", 0}}},
      {"/api/web-ai/models", {{"models", json::array({"velmora-small"})}}},
      {"/api/web-ai/history", {{"items", json::array()}}},
  };
  if (method == "GET") {
    // Looks up the path alone, so a query string does not affect the reply.
    auto it = kDashboardSources.find(path);
    if (it != kDashboardSources.end()) return BackendResponse::json(200, it->second.dump());
  }
  return error_reply(404, "not_found");
}

}  // namespace velmora::testing
