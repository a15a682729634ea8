// Signed main-backend requests on behalf of the signed-in user.
#include "core/src/backend/signed_request.h"

#include "base/json_write.h"
#include "core/src/backend/backend_failure.h"
#include "core/src/backend/request_targets.h"
#include "core/src/auth/request_signature.h"
#include "core/src/backend/login_refresh.h"

namespace velmora::core {

Result<DashboardApiResponse> send_signed_api_request(const DesktopCore& core, const DashboardApiRequest& request,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  // The method is checked first: a bad one sends nothing and never starts a login refresh.
  std::string method = VEL_TRY(parse_dashboard_method(request.method));
  std::string route = normalize_api_path(request.url);
  auto [path, query] = split_path_and_query(route);
  StoredLogin login = VEL_TRY(ensure_fresh_session(core));

  SignedRequestHeaders signature = sign_request(core.identity.device_id, method, path, query, *VEL_TRY(core.signing_key.get()));
  HttpRequest http_request;
  http_request.method = method;
  http_request.url = VEL_TRY_CTX(backend_url(core.config.api_base_url, route), "request dashboard API");
  http_request.headers.add("Authorization", "Bearer " + login.access_token);
  http_request.headers.add("Content-Type", "application/json");
  apply_signed_headers(http_request.headers, signature);
  if (request.body && !request.body->is_null()) http_request.body = json_compact(*request.body);
  http_request.timeout = timeout;

  auto reply = VEL_TRY_CTX(send_for_reply(*core.http, http_request), "request dashboard API");
  if (reply.body_error) {
    // A time-out that ran out mid-body fails the exchange as a whole; a body that merely broke off
    // reads as no JSON, like any other unreadable body.
    if (reply.timed_out) return std::move(*reply.body_error).context("request dashboard API");
    return make_dashboard_api_response(reply.status, std::string_view());
  }
  return make_dashboard_api_response(reply.status, reply.body);
}

}  // namespace velmora::core
