// The drive's commands: the status poll, the pause and resume switches, a manual sync, the user's
// confirmation of deletions a cycle held back, revealing a drive file and opening the drive folder.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::drive_commands {

CommandResult get_status(const CommandArgs& args);
CommandResult pause_sync(const CommandArgs& args);
CommandResult resume_sync(const CommandArgs& args);
CommandResult request_manual_sync(const CommandArgs& args);
CommandResult confirm_kossam_deletions(const CommandArgs& args);
CommandResult reveal_kossam_file(const CommandArgs& args);
CommandResult open_kossam_folder(const CommandArgs& args);

}  // namespace velmora::desktop::drive_commands
