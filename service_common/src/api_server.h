// Serving a token-guarded loopback API, as both services do: the listener and its reading stage,
// and per request the token check before any route, the route's reply, and the close.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service_common/src/request_reader.h"
#include "service_common/src/service_host.h"

namespace velmora::service {

struct ApiReply {
  int status = 200;
  std::string body;
};

struct ApiRules {
  RequestReaderSettings reader;
  std::string token_header;       // lower case
  std::string unauthorized_body;  // the 401 body
  std::string not_found_body;     // the 404 body
};

// A route's answer: a reply, none when no route matches (404), or an error that ends the request
// without a reply.
using ApiRouter = std::function<Result<std::optional<ApiReply>>(const HttpRequest& request)>;

// A route's answer when it needs no wait (see `QuickReply`); none leaves the request to the
// worker's full route table.
using QuickRouter = std::function<std::optional<ApiReply>(const HttpRequest& request)>;

// Answers one complete request on its connection and closes it on every path.
Status serve_api_connection(int fd, const HttpRequest& request, const std::string& token, const ApiRules& rules,
                            const ApiRouter& router);

// The reply bytes the listener's reading thread sends at once: the 401 when the token is not the
// right one (so requests without it never take a worker), else the quick router's reply, if any.
std::optional<std::string> quick_api_reply(const HttpRequest& request, const std::string& token, const ApiRules& rules,
                                           const QuickRouter& router);

// The 401 reply bytes for a finished head without the right token, before any of its body is
// read; none when the token is right.
std::optional<std::string> refuse_without_token(const RequestHead& head, const std::string& token,
                                                const ApiRules& rules);

// The listener's head check that refuses, as `refuse_without_token` does, every request without
// the token.
HeadCheck token_check(std::string token, const ApiRules& rules);

// The API's listener: the one the service manager handed over when there is one, else
// 127.0.0.1:`port` bound now (a failure gets the context `bind_context` followed by the port).
// Services take it before any other start-up work, so the port is never free while they start.
Result<int> open_api_listener(uint16_t port, std::string_view bind_context);

// Serves `listener` until the stop channel says stop and closes it: tells `on_listening` its port
// first; requests are read under `reader`'s rules, their heads shown to `check`, then offered to
// `quick` and otherwise handed to `serve`.
Status serve_loopback_api(StopChannel& stop, int listener, const RequestReaderSettings& reader,
                          const RequestHandler& serve, const std::function<void(uint16_t)>& on_listening,
                          const QuickReply& quick = {}, const HeadCheck& check = {});

}  // namespace velmora::service
