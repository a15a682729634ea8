// The one-at-a-time refresh of the stored login.
#include "core/src/backend/login_refresh.h"

#include <mutex>

#include "base/files.h"
#include "core/src/backend/session_refresh.h"
#include "core/src/auth/stored_login.h"

namespace velmora::core {

Result<StoredLogin> ensure_fresh_session(const DesktopCore& core) {
  auto copy_login = [&] { return core.with_state([](CoreState& s) { return s.stored_login; }); };

  auto usable = [&](const StoredLogin& login) {
    return login_is_fresh(login) && !core.with_state([](CoreState& s) { return s.login_refresh_required; });
  };
  auto login = copy_login();
  if (!login) return Error(kLoginRequiredMessage);
  if (usable(*login)) return *login;

  std::lock_guard refreshing(core.refresh_lock());
  login = copy_login();
  if (!login) return Error(kLoginRequiredMessage);
  if (usable(*login)) return *login;  // another task refreshed it while this one waited

  core.with_state([](CoreState& s) {
    s.auth_state = AuthState::SessionExpired;
    s.message = "Refreshing Velmora AI login.";
  });
  bool rejected = false;
  auto refreshed_or = refresh_stored_login(core.auth_api, login->refresh_token, &rejected);
  if (!refreshed_or) {
    if (rejected) forget_rejected_login(core, *login);
    return std::move(refreshed_or).error();
  }
  auto refreshed = std::move(refreshed_or).value();

  // Compare, save and store under one hold of the state lock: sign-out and a new login change the
  // file under the same lock, so none of them can slip in between.
  return core.with_state([&](CoreState& s) -> Result<StoredLogin> {
    if (s.stored_login != login) {
      if (!s.stored_login) return Error(kLoginRequiredMessage);
      return *s.stored_login;  // a new login arrived meanwhile: it wins, the refresh is dropped
    }
    VEL_CHECK(save_stored_login(core.stored_login_path, refreshed, core.config.data_protection_key_file));
    s.stored_login = refreshed;
    s.login_refresh_required = false;
    s.auth_state = AuthState::RegisteringDevice;
    s.message = "Login refreshed. Registering desktop session.";
    return refreshed;
  });
}

void drive_session_rejected(const DesktopCore& core, const std::string& session_token) {
  core.with_state([&](CoreState& s) {
    if (!s.drive_session || s.drive_session->token != session_token) return;  // replaced meanwhile
    s.drive_session.reset();
    if (!s.stored_login) return;
    s.login_refresh_required = true;
    s.auth_state = AuthState::SessionExpired;
    s.message = "Refreshing Velmora AI login.";
  });
}

bool login_refresh_pending(const DesktopCore& core) {
  return core.with_state([](CoreState& s) { return s.stored_login && s.login_refresh_required; });
}

void forget_rejected_login(const DesktopCore& core, const StoredLogin& login) {
  core.with_state([&](CoreState& s) {
    if (s.stored_login != login) return;  // signed out or replaced meanwhile: nothing to forget
    (void)remove_atomic_write_leftovers(core.stored_login_path);
    (void)clear_stored_login(core.stored_login_path);
    s.stored_login.reset();
    ++s.login_generation;
    s.login_refresh_required = false;
    s.drive_session.reset();
    s.auth_state = AuthState::SessionExpired;
    s.active_jobs = 0;
    s.message = kLoginRejectedMessage;
  });
}

}  // namespace velmora::core
