// The drive session: reused while current, otherwise the device key is registered,
// the drive service's discovery is checked for maintenance and a new session is asked for.
#pragma once

#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// The kept session while current (no request, no state change); otherwise a new one, kept in the core
// state with auth state session_valid. Failures are returned as error chains whose short texts name the
// failed step (see desktop_session_registration.cpp); nothing is logged or retried. A session received
// after a sign-out fails with the login-required error; one received after the login changed is
// returned but not kept.
Result<DriveSession> ensure_drive_session(const DesktopCore& core);

}  // namespace velmora::core
