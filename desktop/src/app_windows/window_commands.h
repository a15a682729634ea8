// The windows' commands: the widget's height, the side tab and its popover, the dashboard window.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::window_commands {

CommandResult set_widget_content_height(const CommandArgs& args);
CommandResult toggle_side_tab_popover(const CommandArgs& args);
CommandResult set_side_tab_popover_visible(const CommandArgs& args);
CommandResult hide_side_tab_popover(const CommandArgs& args);
CommandResult set_side_tab_content_height(const CommandArgs& args);
CommandResult start_side_tab_drag(const CommandArgs& args);
CommandResult finish_side_tab_drag(const CommandArgs& args);
CommandResult open_dashboard_route(const CommandArgs& args);

}  // namespace velmora::desktop::window_commands
