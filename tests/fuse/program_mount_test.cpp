// kossam_ui --headless as a real user runs it: the set-up mounts the drive folder, the status poll
// sees the provider running, and the mount is gone once the program has quit.
#include <gtest/gtest.h>

#include <fstream>

#include "base/process_runner.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/provider/provider_world.h"

namespace velmora::provider {
namespace {

bool mounted_at(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + path.string() + " ") != std::string::npos) return true;
  return false;
}

TEST(ProgramMount, TheProgramMountsTheDriveFolderAndRemovesTheMountWhenItQuits) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  testing::UserEnvironment env;
  std::filesystem::create_directories(env.folder() / "runtime");
  ProcessRequest request;
  request.program = VELMORA_BINARY_DIR "/desktop/kossam_ui";
  request.args = {"--headless"};
  request.env = {{"XDG_RUNTIME_DIR", (env.folder() / "runtime").string()}, {"NO_PROXY", "127.0.0.1,localhost"},
                 {"ProgramData", (env.folder() / "programdata").string()}};
  // End of input is the quit routine, after the status answer.
  request.stdin_bytes = "{\"id\":1,\"cmd\":\"get_status\",\"args\":{}}\n";
  request.timeout = std::chrono::seconds(30);
  auto ran = process_runner().run(request);
  const auto root = env.home() / "Kossam";
  const bool left_mounted = mounted_at(root);
  if (left_mounted) platform::detach_stale_mount(root);
  ASSERT_TRUE(ran.ok()) << ran.error().full();
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("\"providerRunning\":true"), std::string::npos) << ran->stdout_bytes;
  EXPECT_FALSE(left_mounted);
  // The mount's content lives in the data folder, which the program found through HOME.
  EXPECT_TRUE(std::filesystem::is_directory(env.home() / ".local" / "share" / "Kossam" / "drive-content"));
}

}  // namespace
}  // namespace velmora::provider
