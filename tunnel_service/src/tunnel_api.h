// The tunnel service's loopback API: one request per connection, the token header checked before
// the route table, and three routes that answer the VPN status.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "service_common/src/api_server.h"
#include "tunnel_service/src/tunnel_settings.h"
#include "tunnel_service/src/vpn_status.h"

namespace velmora::tunnel {

// The request rules of the API: reader limits, token header and fixed replies.
const service::ApiRules& pelgrun_api_rules();

// Answers one request and closes its connection on every path. An error means no reply (or part
// of one) was written; the caller drops it. `states` is shared by all requests of one listener.
Status handle_pelgrun_request(int fd, const service::HttpRequest& request, const std::string& token,
                              const TunnelSettings& settings, TunnelStateCache& states);

// The reply the listener's reading thread gives at once: the 401 of a request without the token,
// and /status while the tunnel state is fresh; none leaves the request to `handle_pelgrun_request`.
std::optional<std::string> quick_pelgrun_reply(const service::HttpRequest& request, const std::string& token,
                                               const TunnelSettings& settings, TunnelStateCache& states);

}  // namespace velmora::tunnel
