// The dashboard's commands behind the one command adapter.
#include "desktop/src/dashboard/dashboard_commands.h"

#include "core/src/dashboard/dashboard_publication.h"
#include "core/src/dashboard/dashboard_refresh.h"
#include "desktop/src/app_windows/app_shell_port.h"

namespace velmora::desktop::dashboard_commands {

namespace {

// The port is built on this call's stack from the running shell, so the refresh may use it only
// until it returns and must not keep a reference to it.
Status refresh_body(const core::DesktopCore& core, platform::Shell& app) {
  AppShellPort shell(app);
  return core::refresh_dashboard_cache_command(core, shell);
}

// The section's reader is a template argument because `command` takes its body that way, so each
// section gets its own instantiation. A new section needs only a reader with exactly this
// signature; its entry then goes out through the same writer as the others.
template <Result<core::CachedDashboardEntry> (*read_section)(const core::DesktopCore&)>
CommandResult cached_section(const CommandArgs& args) {
  return command<read_section, reply::WrittenBy<core::write_cached_dashboard_entry>, arg::Core>(args);
}

}  // namespace

CommandResult refresh_dashboard_cache(const CommandArgs& args) {
  return command<refresh_body, reply::Null, arg::Core, arg::App>(args);
}

CommandResult get_cached_account_summary(const CommandArgs& args) {
  return cached_section<core::read_cached_account_summary>(args);
}
CommandResult get_cached_usage(const CommandArgs& args) { return cached_section<core::read_cached_usage>(args); }
CommandResult get_cached_notifications(const CommandArgs& args) {
  return cached_section<core::read_cached_notifications>(args);
}
CommandResult get_cached_store_data(const CommandArgs& args) { return cached_section<core::read_cached_store_data>(args); }
CommandResult get_cached_profile_data(const CommandArgs& args) {
  return cached_section<core::read_cached_profile_data>(args);
}
// Answered from the cache like the other sections, so the status is the one in the cached entry.
CommandResult get_ai_session_status(const CommandArgs& args) { return cached_section<core::read_cached_ai_session>(args); }

}  // namespace velmora::desktop::dashboard_commands
