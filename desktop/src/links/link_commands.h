// The commands that open addresses in the default browser.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::link_commands {

CommandResult open_external_url(const CommandArgs& args);
CommandResult open_external_web_route(const CommandArgs& args);

}  // namespace velmora::desktop::link_commands
