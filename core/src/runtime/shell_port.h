// What the core asks of the window shell: events to the pages, hiding the widget and opening the
// default browser. The desktop program implements it; core tests use a recording fake.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora::core {

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Delivers an event to every window; callers here drop the error.
  virtual Status emit_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Hides the widget window `main` when it exists; never fails.
  virtual void hide_widget() = 0;
  // Hands the whole URL to the default browser as one argument, without waiting for it.
  virtual Status open_in_default_browser(std::string_view url) = 0;
};

}  // namespace velmora::core
