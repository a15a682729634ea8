// dlopen and dlvsym behind the library tables, and the end of a program that cannot find one.
#include "base/library_table.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace velmora {
namespace library_table_detail {

Result<void*> open(const char* file) {
  // Local: its symbols stay out of the global scope, where a module loaded later might bind to them. A
  // copy linked into the process already (a test's, a service's) is the same one and is shared.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return Error(std::string("could not load ") + file + ": " + (reason ? reason : "unknown reason"));
  }
  return handle;
}

void* find(void* handle, const char* name, const char* version) {
  return version ? ::dlvsym(handle, name, version) : ::dlsym(handle, name);
}

void close(void* handle) { ::dlclose(handle); }

}  // namespace library_table_detail

void exit_without_library(const Error& reason) {
  std::fprintf(stderr, "%s\n", reason.full().c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace velmora
