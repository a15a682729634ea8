// Login and logout.
#include "core/src/account/login.h"

#include "base/thread_pool.h"
#include "core/src/backend/backend_failure.h"
#include "core/src/backend/request_targets.h"
#include "core/src/backend/session_records.h"
#include "core/src/auth/stored_login.h"
#include "core/src/dashboard/dashboard_refresh.h"
#include "core/src/log/error_report_log.h"

namespace velmora::core {
namespace {

// Signs the desktop in and out. A login travels from login_command through desktop_login, which
// marks the shared core state busy, to request_login, which turns the HTTP reply into a login
// record that is then stored. A failure comes back the same way: desktop_login puts its short text
// into the state, login_command logs and returns the full text. A dashboard refresh is queued once
// the login is stored, and logout runs the caller's disconnect step before signing out.
Result<StoredLogin> request_login(const DesktopCore& core, std::string_view email, std::string_view password) {
  HttpRequest request;
  request.method = "POST";
  request.url = core.auth_api.base_url + "/auth/login";
  request.headers.add("Content-Type", "application/json");
  request.body = write_desktop_login_request(
      DesktopLoginRequest{std::string(email), std::string(password), core.identity.device_id});
  auto reply = VEL_TRY_CTX(send_for_reply(*core.auth_api.http, request), "request desktop login");
  // Checked before the body is parsed, so an error status is reported as such and not as a
  // malformed session.
  VEL_CHECK(ensure_success_response(reply, "desktop login returned an error"));
  auto body = VEL_TRY_CTX(reply_body(reply), "parse desktop login");
  auto parsed = VEL_TRY_CTX(read_backend_session_response(body), "parse desktop login");
  return login_from_token_response(std::move(parsed.session));
}

}  // namespace

Status desktop_login(const DesktopCore& core, std::string_view email, std::string_view password) {
  // The password is sent exactly as given, since spaces in it can be significant.
  std::string_view trimmed_email = trim_unicode_whitespace(email);
  core.with_state([](CoreState& s) {
    s.auth_state = AuthState::RegisteringDevice;
    s.message = "Signing in to Velmora AI.";
    s.active_jobs = 1;
  });
  // The lambda catches the early returns of both VEL_TRY and store_login in one outcome, so the
  // block below resets the state whichever step failed.
  auto outcome = [&]() -> Status {
    auto session = VEL_TRY(request_login(core, trimmed_email, password));
    return store_login(core, session);
  }();
  if (!outcome) {
    // Also when the accepted login could not be saved: the sign-in must not look busy forever.
    core.with_state([&](CoreState& s) {
      s.active_jobs = 0;
      s.auth_state = AuthState::Error;
      s.message = outcome.error().message();
    });
  }
  return outcome;
}

Status login_command(const CoreHandle& core, const LoginRequest& request) {
  (void)append_error_report("INFO", "auth.login", "Starting desktop login");
  auto outcome = desktop_login(*core, request.email, request.password);
  if (!outcome) {
    std::string full = outcome.error().full();
    (void)append_error_report("ERROR", "auth.login", full);
    return Error(std::move(full));
  }
  (void)append_error_report("INFO", "auth.login", "Desktop login accepted");
  // The handle is captured by value because the task can run after this function has returned.
  shared_thread_pool().post([core] { refresh_dashboard_after_login(core); });
  return {};
}

void refresh_dashboard_after_login(CoreHandle core) {
  (void)append_error_report("INFO", "dashboard.cache", "Refreshing dashboard cache after login");
  (void)rebuild_dashboard_cache(*core);
}

Status logout_command(const DesktopCore& core, const std::function<void()>& disconnect_neighbours) {
  (void)append_error_report("INFO", "auth.logout", "Signing out desktop session");
  // Runs first, while the session still exists; an empty function skips the step.
  if (disconnect_neighbours) disconnect_neighbours();
  if (auto signed_out = sign_out(core); !signed_out) return Error(signed_out.error().message());
  return {};
}

}  // namespace velmora::core
