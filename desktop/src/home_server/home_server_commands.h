// The home-server client's commands; they join the dispatcher's table as they land.
#pragma once

#include "desktop/src/home_server/home_server_state.h"
#include "desktop/src/main/command_adapter.h"

namespace velmora::desktop::home_server_commands {}
