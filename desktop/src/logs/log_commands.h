// The pages' log commands: entries and error reports into the desktop error-report log.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::log_commands {

CommandResult report_client_log(const CommandArgs& args);
CommandResult report_client_error(const CommandArgs& args);

}  // namespace velmora::desktop::log_commands
