// The VPN client's seven front-end commands behind the one command adapter.
#pragma once

#include "desktop/src/command/command_adapter.h"
#include "desktop/src/vpn/vpn_state.h"

namespace velmora::desktop::vpn_commands {

CommandResult get_vpn_status(const CommandArgs& args);
CommandResult connect_vpn(const CommandArgs& args);
CommandResult disconnect_vpn(const CommandArgs& args);
CommandResult get_vpn_nodes(const CommandArgs& args);
CommandResult measure_vpn_node_latency(const CommandArgs& args);
CommandResult get_vpn_preferences(const CommandArgs& args);
CommandResult set_vpn_preferences(const CommandArgs& args);

}  // namespace velmora::desktop::vpn_commands
