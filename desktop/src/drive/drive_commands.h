// The drive's commands: the status poll and the pause and resume switches of the sync.
#pragma once

#include "desktop/src/main/command_adapter.h"

namespace velmora::desktop::drive_commands {

CommandResult get_status(const CommandArgs& args);
CommandResult pause_sync(const CommandArgs& args);
CommandResult resume_sync(const CommandArgs& args);

}  // namespace velmora::desktop::drive_commands
