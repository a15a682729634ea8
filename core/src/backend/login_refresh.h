// A usable stored login for every authenticated backend call: a stale login is refreshed once, under
// the core's refresh lock, and tasks that waited for that refresh reuse its result.
#pragma once

#include "base/result.h"
#include "core/src/auth/login_tokens.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

inline constexpr const char* kLoginRequiredMessage = "Supabase login is required before Kossam sync";

// A copy of the stored login, refreshed first when it expires within 60 seconds. Fails with
// kLoginRequiredMessage without a login, or with the refresh's error (state as the refresh left it).
// A refreshed login is stored only while the stored login is still the one that was refreshed, so a
// refresh that ends after a sign-out or a new login never brings the old account back.
Result<StoredLogin> ensure_fresh_session(const DesktopCore& core);

}  // namespace velmora::core
