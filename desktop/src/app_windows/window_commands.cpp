// The window commands behind the one command adapter.
#include "desktop/src/app_windows/window_commands.h"

#include "desktop/src/app_windows/dashboard_window.h"
#include "desktop/src/app_windows/side_tab.h"
#include "desktop/src/app_windows/widget_window.h"

namespace velmora::desktop::window_commands {

// Binds the window functions to the command adapter: each wrapper names, as template arguments,
// the function to call, the reply kind and the source of each parameter. The arg entries follow
// the order of the function's parameters, with the shell first and the named values after it. The
// desktop:: prefix is needed because the wrappers share the functions' names, and an unqualified
// name would find the wrapper itself.
CommandResult set_widget_content_height(const CommandArgs& args) {
  return command<desktop::set_widget_content_height, reply::Null, arg::App, arg::U32<"contentHeight">>(args);
}

CommandResult toggle_side_tab_popover(const CommandArgs& args) {
  return command<desktop::toggle_side_tab_popover, reply::Null, arg::App>(args);
}

CommandResult set_side_tab_popover_visible(const CommandArgs& args) {
  return command<desktop::set_side_tab_popover_visible, reply::Null, arg::App, arg::Bool<"visible">>(args);
}

CommandResult hide_side_tab_popover(const CommandArgs& args) {
  return command<desktop::hide_side_tab_popover, reply::Null, arg::App>(args);
}

// Takes the same argument key as the widget's command, but the function behind it raises the value
// to at least 360 before storing it.
CommandResult set_side_tab_content_height(const CommandArgs& args) {
  return command<desktop::set_side_tab_content_height, reply::Null, arg::App, arg::U32<"contentHeight">>(args);
}

CommandResult start_side_tab_drag(const CommandArgs& args) {
  return command<desktop::start_side_tab_drag, reply::Null, arg::App>(args);
}

CommandResult finish_side_tab_drag(const CommandArgs& args) {
  return command<desktop::finish_side_tab_drag, reply::Null, arg::App>(args);
}

CommandResult open_dashboard_route(const CommandArgs& args) {
  return command<desktop::open_dashboard_route, reply::Null, arg::App, arg::Text<"route">>(args);
}

}  // namespace velmora::desktop::window_commands
