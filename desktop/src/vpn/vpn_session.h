// The VPN session while it runs and when it ends: the 90-second reports, the logout teardown and
// the disconnect command's flow.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/vpn/vpn_records.h"
#include "desktop/src/vpn/vpn_state.h"

namespace velmora::desktop::vpn {

inline constexpr std::chrono::seconds kSessionReportInterval{90};

// One pass: reports the session when the status is connected and names an assignment.
void report_vpn_session_once(const core::DesktopCore& core, const VpnState& vpn);
// Passes for as long as `keep_going` says so (the program: forever), each followed by the 90-second
// sleep; the first pass runs at once.
void report_vpn_session_loop(core::CoreHandle core, VpnState vpn,
                             const std::function<bool()>& keep_going = [] { return true; });
// Starts the loop on a thread of its own, detached: it lives as long as the program.
void start_vpn_session_reports(core::CoreHandle core, VpnState vpn);

// Logout's teardown: one disconnect, its outcome dropped, no session stop.
void disconnect_vpn_on_logout(VpnState vpn);

// The disconnect command: status read, teardown, then the backend's session stop when the status
// read before the teardown named an assignment.
Result<VpnStatus> disconnect_vpn(const core::DesktopCore& core, const VpnState& vpn);

}  // namespace velmora::desktop::vpn
