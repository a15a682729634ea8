// The one-time handoff link from the backend and the two commands that open it in the browser.
#include "core/src/backend/web_handoff.h"

#include "base/json_write.h"
#include "core/src/backend/backend_failure.h"
#include "core/src/backend/request_targets.h"
#include "core/src/backend/session_records.h"
#include "core/src/auth/request_signature.h"
#include "core/src/backend/login_refresh.h"

namespace velmora::core {
namespace {

// Gets a one-time link from the backend and opens it in the browser. Both commands go through
// open_handoff, each filling one of its two optional targets: the allow-listed route as redirect,
// or the trimmed external URL. request_web_handoff then takes a fresh login, signs and sends the
// request, and reads the URL out of the reply. Each step returns early on failure, so the browser
// opens only for a URL that was read in full.
constexpr const char* kWebTokenPath = "/auth/web-token";

// Errors are rebuilt from message() alone, so a command's caller gets one text and not the chain
// of causes beneath it.
Status open_handoff(const DesktopCore& core, ShellPort& shell, const std::optional<std::string>& redirect,
                    const std::optional<std::string>& external_url, std::chrono::milliseconds timeout) {
  auto url = request_web_handoff(core, redirect, external_url, timeout);
  if (!url) return Error(url.error().message());
  if (auto opened = shell.open_in_default_browser(*url); !opened) return Error(opened.error().message());
  shell.hide_widget();  // only once the browser was launched
  return {};
}

}  // namespace

std::string write_web_session_token_request(std::string_view refresh_token, std::string_view device_id,
                                            const std::optional<std::string>& external_url,
                                            const std::optional<std::string>& redirect) {
  JsonObjectWriter w;
  w.field("refresh_token", refresh_token).field("deviceId", device_id);
  if (external_url) w.field("externalUrl", *external_url);
  if (redirect) w.field("redirect", *redirect);
  return w.str();
}

Result<std::string> request_web_handoff(const DesktopCore& core, const std::optional<std::string>& redirect,
                                        const std::optional<std::string>& external_url,
                                        std::chrono::milliseconds timeout) {
  StoredLogin login = VEL_TRY(ensure_fresh_session(core));
  // Signed over the same path constant that is appended to the base URL below; changing one
  // without the other would sign a different route from the one called.
  SignedRequestHeaders signature = sign_request(core.identity.device_id, "POST", kWebTokenPath, "", *VEL_TRY(core.signing_key.get()));
  HttpRequest request;
  request.method = "POST";
  request.url = core.config.api_base_url + kWebTokenPath;
  request.headers.add("Authorization", "Bearer " + login.access_token);
  request.headers.add("Content-Type", "application/json");
  request.body = write_web_session_token_request(login.refresh_token, core.identity.device_id, external_url, redirect);
  apply_signed_headers(request.headers, signature);
  // Covers this exchange only: ensure_fresh_session above is not given the time-out, so a login
  // refresh can add to the total wait.
  request.timeout = timeout;

  auto reply = VEL_TRY_CTX(send_for_reply(*core.http, request), "request authenticated web handoff");
  // The status comes before the body, so an error reply is reported as such and not as a parse
  // failure.
  VEL_CHECK(check_reply_status(reply, "authenticated web handoff returned an error"));
  auto body = VEL_TRY_CTX(reply_body(reply), "parse authenticated web handoff");
  auto parsed = VEL_TRY_CTX(read_web_session_token_response(body), "parse authenticated web handoff");
  return std::move(parsed.url);
}

Status open_authenticated_web_route(const DesktopCore& core, ShellPort& shell, std::string_view route,
                                    std::chrono::milliseconds timeout) {
  return open_handoff(core, shell, allowed_web_route(route), std::nullopt, timeout);
}

Status open_authenticated_external_url(const DesktopCore& core, ShellPort& shell, std::string_view url,
                                       std::chrono::milliseconds timeout) {
  std::string_view trimmed = trim_unicode_whitespace(url);
  // Checked before any login or network work: an argument of blanks alone trims to nothing and is
  // rejected here.
  if (trimmed.empty()) return Error("external URL is required");
  return open_handoff(core, shell, std::nullopt, std::string(trimmed), timeout);
}

}  // namespace velmora::core
