// The account's commands: login and logout, the auth session, the signed backend proxy, the AI
// session token and the authenticated web hand-offs.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::account_commands {

CommandResult login(const CommandArgs& args);
CommandResult logout(const CommandArgs& args);
CommandResult get_desktop_auth_session(const CommandArgs& args);
CommandResult desktop_api_request(const CommandArgs& args);
CommandResult get_ai_session_token(const CommandArgs& args);
CommandResult open_authenticated_web_route(const CommandArgs& args);
CommandResult open_authenticated_external_url(const CommandArgs& args);

}  // namespace velmora::desktop::account_commands
