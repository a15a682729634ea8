// The home server's front-end commands: status, peers, statistics and devices straight from the
// private server service, and the enable and disable flows between two "home-server-activity" events.
#pragma once

#include "desktop/src/home_server/home_server_state.h"
#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::home_server_commands {

CommandResult get_home_server_status(const CommandArgs& args);
CommandResult add_home_server_peer(const CommandArgs& args);
CommandResult remove_home_server_peer(const CommandArgs& args);
CommandResult get_home_server_peer_stats(const CommandArgs& args);
CommandResult get_local_devices(const CommandArgs& args);
CommandResult enable_home_server(const CommandArgs& args);
CommandResult disable_home_server(const CommandArgs& args);

}  // namespace velmora::desktop::home_server_commands
