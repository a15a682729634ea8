#include "base/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {
namespace {

template <class F>
bool find(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
  return function != nullptr;
}

Result<const CurlLibrary*> open_library(const char* file) {
  // Local: libcurl's symbols stay out of the global scope, where a module loaded later might bind to them.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return Error(std::string("could not load ") + file + ": " + (reason ? reason : "unknown reason"));
  }
  auto library = std::make_unique<CurlLibrary>();
  CurlLibrary& l = *library;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& function) {
    if (!missing && !find(handle, name, function)) missing = name;
  };
  need("curl_global_init", l.global_init);
  need("curl_easy_init", l.easy_init);
  need("curl_easy_cleanup", l.easy_cleanup);
  need("curl_easy_reset", l.easy_reset);
  need("curl_easy_setopt", l.easy_setopt);
  need("curl_easy_getinfo", l.easy_getinfo);
  need("curl_easy_strerror", l.easy_strerror);
  need("curl_multi_init", l.multi_init);
  need("curl_multi_cleanup", l.multi_cleanup);
  need("curl_multi_add_handle", l.multi_add_handle);
  need("curl_multi_remove_handle", l.multi_remove_handle);
  need("curl_multi_perform", l.multi_perform);
  need("curl_multi_info_read", l.multi_info_read);
  need("curl_multi_poll", l.multi_poll);
  need("curl_multi_timeout", l.multi_timeout);
  need("curl_multi_strerror", l.multi_strerror);
  need("curl_share_init", l.share_init);
  need("curl_share_setopt", l.share_setopt);
  need("curl_share_cleanup", l.share_cleanup);
  need("curl_slist_append", l.slist_append);
  need("curl_slist_free_all", l.slist_free_all);
  if (missing) {
    ::dlclose(handle);
    return Error(std::string(file) + " has no " + missing);
  }
  if (CURLcode code = l.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    // Its global state may be half set up: the library stays loaded.
    return Error(std::string(file) + ": global set-up failed: " + l.easy_strerror(code));
  }
  return library.release();  // kept for the life of the process, as the library is
}

}  // namespace

Result<const CurlLibrary*> load_curl_library(const char* file) {
  // One attempt per name; libcurl's global set-up is not safe to run on two threads at once.
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, Result<const CurlLibrary*>>();
  std::lock_guard lock(mutex);
  auto found = loaded->find(file);
  if (found == loaded->end()) found = loaded->emplace(file, open_library(file)).first;
  return found->second;
}

}  // namespace velmora
