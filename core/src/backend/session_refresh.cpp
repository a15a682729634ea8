// Refreshing the stored login with the backend.
#include "core/src/backend/session_refresh.h"

#include "core/src/backend/backend_failure.h"
#include "core/src/backend/session_records.h"
#include "core/src/auth/stored_login.h"
#include "core/src/backend/sync_time_limits.h"

namespace velmora::core {

// Posts the refresh token, checks the reply's status, then its body, and converts the parsed
// tokens into a StoredLogin. Nothing is saved here: ensure_fresh_session stores the result under
// its own locks.
Result<StoredLogin> refresh_stored_login(const ApiClient& auth_api, std::string_view refresh_token,
                                         bool* login_rejected) {
  HttpRequest request;
  request.method = "POST";
  request.url = auth_api.base_url + "/auth/refresh";
  request.headers.add("Content-Type", "application/json");
  // Only the refresh token goes into the body, so the other two members are left as placeholders.
  request.body = refresh_login_request_body(StoredLogin{{}, std::string(refresh_token), 0});
  apply_sync_connect_limit(request);
  auto reply = VEL_TRY_CTX(send_for_reply(*auth_api.http, request, sync_stream_limits()), "request desktop session refresh");
  // Set before the status check, which returns early on a 401. It stays untouched when no reply
  // head arrives, so the caller must initialise it.
  if (login_rejected) *login_rejected = reply.status == 401;
  VEL_CHECK(ensure_success_response(reply, "desktop session refresh returned an error"));
  auto body = VEL_TRY_CTX(reply_body(reply), "parse desktop session refresh");
  auto parsed = VEL_TRY_CTX(read_backend_session_response(body), "parse desktop session refresh");
  return login_from_token_response(std::move(parsed.session));
}

}  // namespace velmora::core
