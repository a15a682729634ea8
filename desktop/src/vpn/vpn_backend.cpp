// Signed requests to the backend's VPN routes, with the retry of the session start.
#include "desktop/src/vpn/vpn_backend.h"

#include <chrono>
#include <string>

#include "base/clock.h"
#include "core/src/backend/signed_request.h"

namespace velmora::desktop::vpn {

// Turns a signed backend exchange into either the reply's JSON body or one error text. A request
// that got no reply and a reply with a failure status both end as an Error, so
// vpn_api_request_with_retry treats them alike and repeats either one.
Result<nlohmann::json> vpn_api_request(const core::DesktopCore& core, std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body) {
  auto reply = core::send_signed_api_request(core, core::DashboardApiRequest{std::string(method), std::string(path), body});
  if (!reply) return Error(reply.error().full());
  if (reply->ok) return std::move(reply->body);
  if (reply->body.is_object()) {
    auto error = reply->body.find("error");
    if (error != reply->body.end() && error->is_string()) return Error(error->get<std::string>());
  }
  return Error("VPN API request failed");
}

Result<nlohmann::json> vpn_api_request_with_retry(const core::DesktopCore& core, std::string_view method,
                                                  std::string_view path, const std::optional<nlohmann::json>& body,
                                                  int attempts) {
  if (attempts < 1) attempts = 1;
  Error last{""};
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto reply = vpn_api_request(core, method, path, body);
    if (reply) return reply;
    last = std::move(reply).error();
    // This blocks the calling thread. No pause follows the last try, so 5 attempts wait at most 4
    // times 3 seconds, 12 in all, besides the requests' own time.
    if (attempt < attempts) sleeper().sleep_for(std::chrono::seconds(3));
  }
  return last;
}

}  // namespace velmora::desktop::vpn
