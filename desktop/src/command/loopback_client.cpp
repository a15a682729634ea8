// The loopback client shared by the VPN and home-server code.
#include "desktop/src/command/loopback_client.h"

#include "base/files.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "desktop/src/command/listener_owner.h"

namespace velmora::desktop {

namespace {

// The services write 44 Base64 characters; a large file is not a token.
constexpr uintmax_t kMaxTokenBytes = 4096;

// Nothing listened or the connection could not be made; a time-out is not this.
bool failed_while_connecting(const Error& error) {
  for (const auto& message : error.chain())
    if (message.find("Couldn't connect to server") != std::string::npos ||
        message.find("Connection refused") != std::string::npos)
      return true;
  return false;
}

Error failure_text(const LoopbackApi& api, const Error& error) {
  return Error(api.whole_failure_text ? error.full() : error.message());
}

}  // namespace

Result<std::string> read_loopback_token(const std::filesystem::path& shared_data_dir, std::string_view token_file,
                                        std::string_view unavailable_text) {
  const std::string unavailable(unavailable_text);
  // No folder named: no token, never a file of that name in the working folder.
  if (shared_data_dir.empty()) return Error(unavailable);
  // A link in the file's place is never followed. The cause stays below the text the user sees.
  auto bytes = read_small_file_no_follow(shared_data_dir / token_file, kMaxTokenBytes);
  if (!bytes) return std::move(bytes).error().context(unavailable);
  if (!is_valid_utf8(*bytes)) return Error(std::string(token_file) + " is not UTF-8 text").context(unavailable);
  return to_lossy_utf8(trim_unicode_whitespace(*bytes));
}

Result<nlohmann::json> loopback_request(const LoopbackApi& api, std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  auto token = read_loopback_token(api.shared_data_dir, api.token_file, api.unavailable_text);
  if (!token) return std::move(token).error();
  auto client = HttpClient::create();
  if (!client) return failure_text(api, client.error());

  HttpRequest request;
  request.method = std::string(method);
  request.url = api.base_url + std::string(path);
  request.headers.add(api.token_header, *token);
  request.headers.add("content-type", "application/json");
  if (body) request.body = *body;
  request.timeout = timeout;
  // Another user may hold the port while the service is away: the token goes to the services' own listener only.
  request.before_send = [owner = api.listener_owner](std::string_view peer_ip, uint16_t peer_port) -> Status {
    if (peer_ip != "127.0.0.1")
      return Error("the service's address " + std::string(peer_ip) + " is not 127.0.0.1; the token was not sent");
    return check_loopback_listener(peer_port, owner);
  };

  HttpResponse reply;
  HttpBodySink sink;
  sink.on_data = [&reply](std::string_view data) {
    reply.body.append(data);
    return ok_status();
  };
  // The same limit on the clock interface, where tests can move past it.
  HttpStreamLimits limits;
  limits.whole_timeout = timeout;
  Result<HttpStreamResult> streamed = client->stream(request, sink, limits);
  if (!streamed) {
    if (api.unreached_is_unavailable && failed_while_connecting(streamed.error())) return Error(api.unavailable_text);
    // The client's texts name only the URL, never the header that carries the token.
    return failure_text(api, streamed.error());
  }
  reply.status = streamed->head.status;
  reply.headers = std::move(streamed->head.headers);
  reply.url = std::move(streamed->head.url);

  auto value = decode_json_body(reply);
  if (!value) return failure_text(api, value.error());
  if (reply.status >= 200 && reply.status <= 299) return value;
  if (value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_string()) return Error(error->get<std::string>());
  }
  return Error(api.failed_text);
}

}  // namespace velmora::desktop
