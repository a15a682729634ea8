// The GTK shell in ways that need a process of their own: a display at scale 2, where sizes and
// positions stay physical pixels, and a restart, which replaces the process. Each test runs this
// program again as a child with its one test selected.
#include "platform/gtk/gtk_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/gtk/child_program.h"
#include "tests/gtk/gtk_harness.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using testing::ChildProgram;
using testing::GtkHarness;
using testing::poll_until;
using testing::read_file;
using testing::test_display;

// Only the variable's presence counts, so its value is never compared.
constexpr const char* kChildMarker = "VELMORA_GTK_CHILD_TEST";

// The kernel's link to the running binary, which holds whatever the working directory or argv[0]
// is.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Gives for example
// "--gtest_filter=GtkShellProcessTest.RestartStartsTheProgramAgainWithItsArguments". Call it only
// inside a running test, as there is no current test info outside one.
std::string current_test_filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

// Runs the current test again in a child with `env` added; its exit code.
int run_in_child(std::map<std::string, std::string> env, const std::filesystem::path& errors) {
  env[kChildMarker] = "1";
  ChildProgram child(self_path(), {current_test_filter()}, env, errors);
  auto code = child.wait();
  // A child without an exit code gives -1, which cannot pass for the expected 0.
  return code.value_or(-1);
}

bool in_child() { return std::getenv(kChildMarker) != nullptr; }

TEST(GtkShellProcessTest, AtScaleTwoSizesAndPositionsStayPhysicalPixels) {
  // The parent returns before it makes a shell. GDK takes its scale from the environment when it
  // starts, so the variable has to be set before the child begins.
  if (!in_child()) {
    testing::TempDir dir;
    EXPECT_EQ(run_in_child({{"GDK_SCALE", "2"}}, dir / "stderr.txt"), 0) << read_file(dir / "stderr.txt");
    return;
  }
  GtkHarness h;
  auto monitors = h.shell().monitors().value();
  ASSERT_EQ(monitors.size(), 1u);
  // The bounds stay at the full 1920x1080 pixels; they are not halved to 960x540 by the scale.
  EXPECT_EQ(monitors[0].bounds, (PhysicalRect{{0, 0}, {1920, 1080}}));
  EXPECT_EQ(monitors[0].scale_factor, 2.0);

  WindowConfig config;
  config.label = "scaled";
  config.url = "about:blank";
  config.inner_size = {200, 150};  // logical
  config.decorations = false;
  config.position = PhysicalPosition{300, 200};
  auto window = h.shell().create_window(config).value();
  const std::string id = h.x11_window("scaled");
  auto geometry = [&] { return test_display().tool("xdotool", {"getwindowgeometry", id}).value_or(""); };
  // The logical 200x150 doubles to 400x300 pixels, while the position, given in physical pixels,
  // stays 300,200.
  EXPECT_TRUE(poll_until([&] { return geometry().find("Geometry: 400x300") != std::string::npos; })) << geometry();
  EXPECT_TRUE(poll_until([&] { return geometry().find("Position: 300,200") != std::string::npos; })) << geometry();
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{400, 300}));
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{300, 200}));
  EXPECT_EQ(window->current_monitor().value()->scale_factor, 2.0);

  // Unlike inner_size in the config, these values are physical and must arrive undoubled. The
  // window still fits the screen: 1206 + 630 = 1836 and 2 + 1050 = 1052.
  ASSERT_TRUE(window->set_size({630, 1050}).ok());
  ASSERT_TRUE(window->set_position({1206, 2}).ok());
  EXPECT_TRUE(poll_until([&] { return geometry().find("Geometry: 630x1050") != std::string::npos; })) << geometry();
  EXPECT_TRUE(poll_until([&] { return geometry().find("Position: 1206,2") != std::string::npos; })) << geometry();
}

// Three runs pass through this body: the parent, the child it starts, and the program that
// replaces the child.
TEST(GtkShellProcessTest, RestartStartsTheProgramAgainWithItsArguments) {
  testing::TempDir dir;
  // The path travels in the environment so that the child and its successor write to the parent's
  // file rather than to one in their own temporary folder.
  const char* given = std::getenv("VELMORA_RESTART_RECORD");
  const std::filesystem::path record = given ? std::filesystem::path(given) : dir / "runs.txt";
  if (!in_child()) {
    EXPECT_EQ(run_in_child({{"VELMORA_RESTART_RECORD", record.string()}}, dir / "stderr.txt"), 0)
        << read_file(dir / "stderr.txt");
    EXPECT_EQ(read_file(record), "first\nsecond\n");
    return;
  }
  // The content tells the two runs apart: empty in the first, "first\n" in the restarted one.
  const std::string runs = read_file(record);
  if (!runs.empty()) {  // the restarted program
    testing::write_file(record, runs + "second\n");
    return;
  }
  testing::write_file(record, "first\n");
  GtkShellOptions options;
  options.argv = {self_path(), current_test_filter()};
  GtkHarness h(options, {}, [](Shell& app) -> Status {
    // Posted rather than called directly, so the restart happens from the running loop and not in
    // the middle of the set-up.
    app.run_on_main_thread([&app] { app.restart(); });
    return {};
  });
  // Waits for run() to return. A restart that works replaces the process during this wait, so the
  // failure below is never reached.
  h.exit_code();
  ADD_FAILURE() << "run() returned instead of starting the program again";
}

}  // namespace
}  // namespace velmora::platform
