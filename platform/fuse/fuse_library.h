// libfuse 3, opened with dlopen at the first mount rather than linked: a start mounts the drive folder
// only after its first answer, so it need not load libfuse before it. The drive folder's layer calls
// libfuse only through this table.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse.h>

#include "base/result.h"

namespace velmora::platform {

// Each function with the symbol version a link against this API level binds (fuse_new and
// fuse_loop_mt have older versions of other signatures beside it).
#define VELMORA_FUSE_FUNCTIONS(X)                                                                            \
  X(fuse_destroy, "FUSE_3.0") X(fuse_exit, "FUSE_3.0") X(fuse_get_context, "FUSE_3.0")                        \
  X(fuse_interrupted, "FUSE_3.0") X(fuse_loop_cfg_create, "FUSE_3.12") X(fuse_loop_cfg_destroy, "FUSE_3.12") \
  X(fuse_loop_cfg_set_max_threads, "FUSE_3.12") X(fuse_loop_mt, "FUSE_3.12") X(fuse_mount, "FUSE_3.0")       \
  X(fuse_new, "FUSE_3.1") X(fuse_opt_add_arg, "FUSE_3.0") X(fuse_opt_free_args, "FUSE_3.0")                  \
  X(fuse_unmount, "FUSE_3.0")

struct FuseLibrary {
#define VELMORA_FUSE_MEMBER(name, version) decltype(&::name) name = nullptr;
  VELMORA_FUSE_FUNCTIONS(VELMORA_FUSE_MEMBER)
#undef VELMORA_FUSE_MEMBER
};

// The library the programs use, by its soname (the dynamic loader's search finds it).
inline constexpr const char* kFuseLibraryFile = "libfuse3.so.3";

// Opens `file` and finds every function of the table, once per file name for the life of the process
// (the library is never closed). Fails with "could not load <file>: <the loader's reason>" or "<file>
// has no <function>", the same failure for every later call with that name.
Result<const FuseLibrary*> load_fuse_library(const char* file);

// The system's libfuse (kFuseLibraryFile), loaded by the first caller from any thread.
inline Result<const FuseLibrary*> fuse_library() { return load_fuse_library(kFuseLibraryFile); }

}  // namespace velmora::platform
