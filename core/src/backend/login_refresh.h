// A usable stored login for every authenticated backend call: a stale login is refreshed once, under
// the core's refresh lock, and tasks that waited for that refresh reuse its result.
#pragma once

#include "base/result.h"
#include "core/src/auth/login_tokens.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

inline constexpr const char* kLoginRequiredMessage = "Supabase login is required before Kossam sync";
// The status message once the backend refused the stored login (401 to a refresh or registration).
inline constexpr const char* kLoginRejectedMessage = "Velmora AI no longer accepts your sign-in. Sign in again.";

// A copy of the stored login, refreshed first when it expires within 60 seconds. Fails with
// kLoginRequiredMessage without a login, or with the refresh's error (state as the refresh left it).
// A refreshed login is stored only while the stored login is still the one that was refreshed, so a
// refresh that ends after a sign-out or a new login never brings the old account back.
// A refresh answered 401 drops the stored login (see forget_rejected_login).
Result<StoredLogin> ensure_fresh_session(const DesktopCore& core);

// The backend answered 401 to `login`: it is gone for good, so it is removed from disk and memory
// (only while it is still the stored one) and the state says so: session_expired with
// kLoginRejectedMessage, no drive session. The user is then asked to sign in again.
void forget_rejected_login(const DesktopCore& core, const StoredLogin& login);

// The drive answered 401 to the session with this token: the session goes (only while it is still the
// current one) and the login is refreshed before the next session is made; the state no longer says
// the sign-in is restored. Whether the refresh is refused decides the rest, as for any refresh.
void drive_session_rejected(const DesktopCore& core, const std::string& session_token);

// A drive request was refused and the login's refresh has not run since.
bool login_refresh_pending(const DesktopCore& core);

}  // namespace velmora::core
