// The private server service's loopback API: one request per connection, the token header
// checked before the route table, JSON replies.
#pragma once

#include <string>

#include "base/result.h"
#include "service_common/src/api_server.h"
#include "private_server_service/src/main/private_server_settings.h"

namespace velmora::private_server {

// The request rules of the API: reader limits, token header and fixed replies.
const service::ApiRules& private_server_api_rules();

// Answers one request and closes its connection on every path.
Status handle_private_server_request(int fd, const service::HttpRequest& request, const std::string& token,
                                     const PrivateServerSettings& settings);

}  // namespace velmora::private_server
