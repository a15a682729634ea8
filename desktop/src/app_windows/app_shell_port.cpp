// The core's shell requests, mapped onto the application handle and the platform's browser opener.
#include "desktop/src/app_windows/app_shell_port.h"

#include "desktop/src/app_windows/widget_window.h"
#include "platform/default_browser.h"

namespace velmora::desktop {

Status AppShellPort::emit_event(std::string_view name, const nlohmann::json& payload) {
  return app_.emit(name, payload);
}

void AppShellPort::hide_widget() { hide_widget_window(app_); }

Status AppShellPort::open_in_default_browser(std::string_view url) {
  return platform::open_in_default_browser(url);
}

}  // namespace velmora::desktop
