// The entry of the display shell's module (kossam_gtk_shell.so), which open_display_shell finds with dlsym.
#include "platform/gtk/gtk_shell.h"

// The module's entry, found by open_display_shell with dlsym.
extern "C" __attribute__((visibility("default"))) velmora::platform::Shell* velmora_open_gtk_shell(
    velmora::platform::GtkShellOptions* options, std::string* error) {
  auto made = velmora::platform::GtkShell::create(std::move(*options));
  if (!made.ok()) {
    *error = made.error().full();
    return nullptr;
  }
  return std::move(made).value().release();
}
