// The core's requests to the window shell (events, hiding the widget, the browser), carried out on
// the running application.
#pragma once

#include "core/src/runtime/shell_port.h"
#include "platform/shell.h"

namespace velmora::desktop {

class AppShellPort : public core::ShellPort {
 public:
  explicit AppShellPort(platform::Shell& app) : app_(app) {}
  Status emit_event(std::string_view name, const nlohmann::json& payload) override;
  void hide_widget() override;
  Status open_in_default_browser(std::string_view url) override;

 private:
  platform::Shell& app_;
};

}  // namespace velmora::desktop
