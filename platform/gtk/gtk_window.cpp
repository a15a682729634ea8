// Finding and building the shell's windows.
#include "platform/gtk/gtk_window.h"

namespace velmora::platform {

// Looks windows up by label and builds new ones, entering each in the shared list under the mutex
// before its widgets exist.
std::shared_ptr<GtkShellWindow> GtkShell::Inner::find(std::string_view label) const {
  std::lock_guard lock(mutex);
  for (const auto& w : windows)
    if (w->label() == label) return w;
  return nullptr;
}

Result<std::shared_ptr<GtkShellWindow>> GtkShell::Inner::build_window(const WindowConfig& config) {
  if (config.label.empty()) return Error("a window needs a label");
  if (find(config.label)) return Error("a window labelled `" + config.label + "` exists already");
  auto window = std::make_shared<GtkShellWindow>(weak_from_this(), config);
  {
    // The lock ends before build(), whose GTK calls may run signal handlers that take the same
    // mutex.
    std::lock_guard lock(mutex);
    windows.push_back(window);
  }
  window->build(*this);
  return window;
}

}  // namespace velmora::platform
