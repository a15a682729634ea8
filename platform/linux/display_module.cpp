// Loading the display shell's module with dlopen and asking its entry for a shell.
#include "platform/display_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace velmora::platform {

bool display_configured() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

Result<std::unique_ptr<Shell>> open_display_shell(GtkShellOptions options,
                                                  std::optional<std::filesystem::path> module_path) {
  if (!module_path) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("cannot find the program's folder: " + ec.message());
    module_path = self.parent_path() / kDisplayShellModule;
  }
  // Kept loaded for the life of the process: the shell's code runs until the process ends.
  void* module = ::dlopen(module_path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return Error("cannot load the display shell: " + std::string(why ? why : module_path->string()));
  }
  using Entry = Shell* (*)(GtkShellOptions*, std::string*);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "velmora_open_gtk_shell"));
  if (!entry) return Error("the display shell module has no entry");
  std::string error;
  Shell* shell = entry(&options, &error);
  if (!shell) return Error(error);
  return std::unique_ptr<Shell>(shell);
}

}  // namespace velmora::platform
