// The widget window: hidden after a page has been opened elsewhere.
#include "desktop/src/main/widget_window.h"

namespace velmora::desktop {

void hide_widget_window(platform::Shell& app) {
  if (auto widget = app.window(kWidgetWindowLabel)) (void)widget->hide();
}

}  // namespace velmora::desktop
