// libfuse's table, opened at the first mount: a file that is not there and one without the functions
// each fail with their reason, every time; the system's library gives every function, once, of the
// versions this API level binds.
#include "platform/fuse/fuse_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

TEST(FuseLibrary, AFileThatCannotServeFailsWithItsReasonEveryTime) {
  const std::pair<const char*, std::string> cases[] = {
      {"libvelmora-absent-fuse.so.3", "could not load libvelmora-absent-fuse.so.3: "},
      {"libc.so.6", "libc.so.6 has no fuse_destroy"},
  };
  for (const auto& [file, reason_starts] : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load_fuse_library(file);
      ASSERT_FALSE(loaded.ok()) << file;
      EXPECT_TRUE(loaded.error().full().starts_with(reason_starts)) << loaded.error().full();
    }
  }
}

TEST(FuseLibrary, TheSystemLibraryGivesEveryFunctionOnce) {
  auto loaded = load_fuse_library(kFuseLibraryFile);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  const FuseLibrary& library = **loaded;
#define VELMORA_EXPECT_FOUND(name, version) EXPECT_NE(library.name, nullptr) << #name;
  VELMORA_FUSE_FUNCTIONS(VELMORA_EXPECT_FOUND)
#undef VELMORA_EXPECT_FOUND
  EXPECT_EQ(*fuse_library(), *loaded);
  // The older fuse_new and fuse_loop_mt take other arguments: the ones bound are those the library
  // also names after their own version.
  void* handle = ::dlopen(kFuseLibraryFile, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(library.fuse_new), ::dlsym(handle, "fuse_new_31"));
  EXPECT_EQ(reinterpret_cast<void*>(library.fuse_loop_mt), ::dlsym(handle, "fuse_loop_mt_312"));
  ::dlclose(handle);
}

}  // namespace
}  // namespace velmora::platform
