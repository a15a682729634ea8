// dlopen of the tunnel library by full path, never by a search.
#include "service_common/src/tunnel_library.h"

#include <dlfcn.h>

namespace velmora::service {

Status with_dll_load_context(Status load, const std::filesystem::path& library) {
  return std::move(load).context("load " + library.string());
}

Status run_tunnel_library(const std::filesystem::path& library, const std::string& config_path,
                          std::string_view failure_text) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return with_dll_load_context(Error(why ? why : "cannot load library"), library);
  }
  auto entry = reinterpret_cast<TunnelEntry>(::dlsym(handle, kTunnelEntryName));
  if (!entry) {
    const char* why = ::dlerror();
    ::dlclose(handle);
    return Error(why ? why : "symbol not found").context("load WireGuardTunnelService");
  }
  int ok = entry(config_path.c_str());
  ::dlclose(handle);
  if (!ok) return Error(std::string(failure_text));
  return {};
}

}  // namespace velmora::service
