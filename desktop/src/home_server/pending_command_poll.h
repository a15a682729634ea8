// One cycle of the pending-command poll that the background refresh runs after each successful
// refresh: the backend's command and peers, a LAN scan on request, the device and statistics
// reports, and the enable or disable flow.
#pragma once

#include <string>
#include <string_view>

#include "core/src/runtime/desktop_core.h"
#include "desktop/src/home_server/home_server_state.h"

namespace velmora::desktop::home_server {

// The key as a query value: every byte but A-Z a-z 0-9 "-" "." "_" "~" percent-encoded.
std::string percent_encode_public_key(std::string_view public_key);

// Never fails; every failure inside ends its step or the cycle, as the step allows.
void poll_home_server_commands(const core::DesktopCore& core, const HomeServerInputs& inputs);

}  // namespace velmora::desktop::home_server
