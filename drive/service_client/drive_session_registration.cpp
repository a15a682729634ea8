// Registering the device and obtaining the drive session from the backend.
#include "drive/service_client/drive_session_registration.h"

#include "core/src/backend/backend_failure.h"
#include "core/src/backend/session_records.h"
#include "core/src/auth/request_signature.h"
#include "core/src/auth/signing_key_file.h"
#include "core/src/backend/login_refresh.h"
#include "core/src/backend/sync_time_limits.h"

namespace velmora::core {
namespace {

constexpr const char* kSessionPath = "/api/kossam/desktop/session";

// One request of the registration: its three failure texts, and the reply body once the status passed.
struct Step {
  const char* send_failure;
  const char* status_failure;
  const char* parse_failure;
};

// `bearer` is the login a step sends; a 401 to it means the backend no longer knows that login.
template <class Record, class Reader>
Result<Record> run_step(const DesktopCore& core, HttpRequest request, const Step& step, Reader read,
                        const StoredLogin* bearer = nullptr) {
  apply_sync_connect_limit(request);
  auto reply = VEL_TRY_CTX(send_for_reply(*core.device_api.http, request, sync_stream_limits()), step.send_failure);
  if (bearer && reply.status == 401) forget_rejected_login(core, *bearer);
  VEL_CHECK(check_reply_status(reply, step.status_failure));
  auto body = VEL_TRY_CTX(reply_body(reply), step.parse_failure);
  return VEL_TRY_CTX(read(body), step.parse_failure);
}

HttpRequest json_post(const ApiClient& api, const char* path, const std::string& access_token, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = api.base_url + path;
  request.headers.add("Authorization", "Bearer " + access_token);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

}  // namespace

Result<DriveSession> ensure_drive_session(const DesktopCore& core) {
  if (auto current = current_drive_session(core)) return *current;
  // Taken before the login is read, so a new login in between can only make the session be dropped.
  const uint64_t generation = core.with_state([](CoreState& s) { return s.login_generation; });
  StoredLogin login = VEL_TRY(ensure_fresh_session(core));
  core.with_state([](CoreState& s) {
    s.auth_state = AuthState::RegisteringDevice;
    s.message = "Registering this computer.";
  });
  const ApiClient& api = core.device_api;

  auto registration = VEL_TRY(signing_key_registration_body(*VEL_TRY(core.signing_key.get()), core.identity));
  (void)VEL_TRY((run_step<SigningKeyRegistrationResponse>(
      core, json_post(api, "/auth/desktop/signing-key", login.access_token, serialize_signing_key_registration(registration)),
      {"register desktop signing key", "desktop signing key registration returned an error",
       "parse desktop signing key registration"},
      read_signing_key_registration_response, &login)));

  HttpRequest discovery_request;
  discovery_request.url = api.base_url + "/api/kossam/desktop/discovery";
  auto discovery = VEL_TRY((run_step<ServiceDiscovery>(
      core, discovery_request,
      {"request Kossam desktop discovery", "Kossam discovery returned an error", "parse Kossam discovery"},
      read_service_discovery)));
  if (discovery.kossam.maintenance) return Error("Kossam desktop service is in maintenance mode");

  SignedRequestHeaders signature = sign_request(core.identity.device_id, "POST", kSessionPath, "", *VEL_TRY(core.signing_key.get()));
  HttpRequest session_request =
      json_post(api, kSessionPath, login.access_token, desktop_session_request_body(core.identity));
  apply_signed_headers(session_request.headers, signature);
  auto response = VEL_TRY((run_step<DesktopSessionResponse>(
      core, session_request,
      {"request desktop Kossam session", "desktop session request returned an error", "parse desktop session"},
      read_desktop_session_response, &login)));

  // A sign-out or a new login while the requests ran must not get the old account's session kept
  // (nor "session valid" shown); a refresh of the same login meanwhile keeps it.
  return core.with_state([&](CoreState& s) -> Result<DriveSession> {
    if (!s.stored_login) return Error(kLoginRequiredMessage);
    if (s.login_generation != generation) return std::move(response.drive_session);
    s.drive_session = response.drive_session;
    s.auth_state = AuthState::SessionValid;
    s.message = "Kossam session is active.";
    return std::move(response.drive_session);
  });
}

}  // namespace velmora::core
