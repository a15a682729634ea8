// The desktop settings' commands behind the one command adapter.
#include "desktop/src/settings/settings_commands.h"

#include "desktop/src/settings/desktop_settings.h"

namespace velmora::desktop::settings_commands {

namespace {

// Binds the settings functions to the command adapter, which takes the arguments from the call and
// writes the resulting settings as JSON; the wrapper here gives the plain read the Result form
// that the change already has.
Result<DesktopSettings> get_body(const DesktopSettingsState& state) { return desktop::get_desktop_settings(state); }

}  // namespace

CommandResult get_desktop_settings(const CommandArgs& args) {
  return command<get_body, reply::WrittenBy<write_desktop_settings>, arg::State<DesktopSettingsState>>(args);
}

CommandResult set_auto_update_enabled(const CommandArgs& args) {
  // The argument list follows the parameters of the body: state first, then the flag.
  return command<desktop::set_auto_update_enabled, reply::WrittenBy<write_desktop_settings>,
                 arg::State<DesktopSettingsState>, arg::Bool<"enabled">>(args);
}

}  // namespace velmora::desktop::settings_commands
