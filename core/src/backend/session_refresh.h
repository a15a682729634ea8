// The backend call that trades the stored login's refresh token for a new login.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/src/auth/login_tokens.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Unsigned POST "/auth/refresh" with {"refresh_token": ...}. Failures: "request desktop session
// refresh" over the client's error, "desktop session refresh returned an error: HTTP ..." for a
// non-2xx status, "parse desktop session refresh" over the reader's error. `login_rejected`, when
// given, is set when the backend answered 401: the refresh token is no longer accepted.
Result<StoredLogin> refresh_stored_login(const ApiClient& auth_api, std::string_view refresh_token,
                                         bool* login_rejected = nullptr);

}  // namespace velmora::core
