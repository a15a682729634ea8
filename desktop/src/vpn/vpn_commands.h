// The VPN client's commands; they join the dispatcher's table as they land.
#pragma once

#include "desktop/src/main/command_adapter.h"
#include "desktop/src/vpn/vpn_state.h"

namespace velmora::desktop::vpn_commands {}
