// The link commands behind the one command adapter.
#include "desktop/src/links/link_commands.h"

#include "desktop/src/links/external_links.h"

namespace velmora::desktop::link_commands {

namespace {

// Adapts the front end's link commands to the functions that open the browser. The command
// template reads the named arguments and calls a body; the route body also takes the core, whose
// configured API base URL goes in front of the route.
Status open_url_body(const std::string& url) { return desktop::open_external_url(url); }

Status open_route_body(const core::DesktopCore& core, const std::string& route) {
  return desktop::open_external_web_route(core.config.api_base_url, route);
}

}  // namespace

CommandResult open_external_url(const CommandArgs& args) {
  return command<open_url_body, reply::Null, arg::Text<"url">>(args);
}

CommandResult open_external_web_route(const CommandArgs& args) {
  return command<open_route_body, reply::Null, arg::Core, arg::Text<"route">>(args);
}

}  // namespace velmora::desktop::link_commands
