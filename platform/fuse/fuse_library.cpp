/*
 * Binds each libfuse entry point by symbol name and version into the function table, stopping at
 * the first one missing and returning its name as the failure.
 */
#include "platform/fuse/fuse_library.h"

#include "base/library_table.h"

namespace velmora::platform {
namespace {

const char* bind_fuse(void* handle, FuseLibrary& library) {
#define VELMORA_FUSE_FIND(name, version) \
  if (!bind_function(handle, #name, version, library.name)) return #name;
  VELMORA_FUSE_FUNCTIONS(VELMORA_FUSE_FIND)
#undef VELMORA_FUSE_FIND
  return nullptr;
}

}  // namespace

Result<const FuseLibrary*> load_fuse_library(const char* file) {
  return load_library_table<FuseLibrary>(file, bind_fuse);
}

}  // namespace velmora::platform
