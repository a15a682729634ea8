// The update check's commands behind the one command adapter.
#include "desktop/src/updates/update_commands.h"

#include "desktop/src/updates/update_check.h"

namespace velmora::desktop::update_commands {

namespace {

// Connects the update check and the download opener to the command adapter: small bodies unpack
// the core into its config and API client, or pass on the shell and address.
Result<UpdateCheckResult> check_body(const core::DesktopCore& core) {
  return desktop::check_for_update(core.config, core.auth_api);
}

Status open_body(platform::Shell& app, const std::string& url) { return desktop::open_update_download(app, url); }

}  // namespace

CommandResult check_for_update(const CommandArgs& args) {
  return command<check_body, reply::WrittenBy<write_update_check_result>, arg::Core>(args);
}

CommandResult open_update_download(const CommandArgs& args) {
  // Success carries no value, so the reply is null; errors still reach the caller.
  return command<open_body, reply::Null, arg::App, arg::Text<"url">>(args);
}

}  // namespace velmora::desktop::update_commands
