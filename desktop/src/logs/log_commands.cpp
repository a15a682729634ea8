// The log commands behind the one command adapter.
#include "desktop/src/logs/log_commands.h"

#include "core/src/bridge/command_records.h"
#include "desktop/src/logs/client_log.h"

namespace velmora::desktop::log_commands {

// Exposes the two logging functions as commands: the adapter reads the "request" argument with the
// matching core reader and passes the record on, and success carries no value back.
CommandResult report_client_log(const CommandArgs& args) {
  return command<desktop::report_client_log, reply::Null, arg::Record<"request", core::read_client_log_request>>(args);
}

CommandResult report_client_error(const CommandArgs& args) {
  return command<desktop::report_client_error, reply::Null, arg::Record<"request", core::read_error_report_request>>(args);
}

}  // namespace velmora::desktop::log_commands
