// The widget window `main`: what other commands ask of it.
#pragma once

#include "platform/shell.h"

namespace velmora::desktop {

inline constexpr const char* kWidgetWindowLabel = "main";

// Hides the widget when it exists; a failure is ignored.
void hide_widget_window(platform::Shell& app);

}  // namespace velmora::desktop
