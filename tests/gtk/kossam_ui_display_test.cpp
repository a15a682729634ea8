// kossam_ui started on a display without --headless: it opens the widget window with the front end in
// it, and ends when the environment asks it to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/gtk/child_program.h"
#include "tests/gtk/gtk_harness.h"
#include "tests/support/loopback_server.h"
#include "tests/support/no_local_services.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using testing::ChildProgram;
using testing::keep_screenshot;
using testing::read_file;
using testing::test_display;

const char* kProgram = VELMORA_BINARY_DIR "/desktop/kossam_ui";
// Safety nets, not expectations: a step that misses fails its test instead of hanging the suite. The
// start-up one covers WebKit's processes starting and drawing on a loaded machine.
constexpr std::chrono::seconds kStartLimit{120};
constexpr std::chrono::seconds kStepLimit{60};

class KossamUiDisplayTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::LoopbackServer backend;
  testing::NoLocalServices services{dir / "programdata"};
  std::map<std::string, std::string> env;

  void SetUp() override {
    test_display();
    backend.reply("GET", "/api/kossam/desktop/discovery", 200,
                  R"({"success":true,"kossam":{"baseUrl":"b","environment":"e","minimumDesktopVersion":"0.1.742",)"
                  R"("maintenance":false}})");
    env = {{"LOCALAPPDATA", (dir / "appdata").string()},  {"XDG_CONFIG_HOME", (dir / "config").string()},
           {"XDG_DATA_HOME", (dir / "data").string()},    {"XDG_CACHE_HOME", (dir / "cache").string()},
           {"XDG_RUNTIME_DIR", dir.path().string()},      {"USERPROFILE", (dir / "profile").string()},
           {"KOSSAM_MAIN_BACKEND_BASE_URL", backend.url()}, {"NO_PROXY", "127.0.0.1,localhost"}};
    for (const auto& [name, value] : services.env()) env[name] = value;
  }
};

TEST_F(KossamUiDisplayTest, OnADisplayTheWidgetWindowShowsTheFrontEnd) {
  ChildProgram program(kProgram, {}, env, dir / "stderr.txt");
  ASSERT_TRUE(program.started());
  // The side-tab button (48 x 48) carries the same title: the widget is the other window.
  std::string id;
  ASSERT_TRUE(program.wait_until([&] {
    auto found = test_display().tool("xdotool", {"search", "--onlyvisible", "--name", "^Velmora AI$"});
    if (!found.ok()) return false;
    for (size_t start = 0, end; (end = found->find('\n', start)) != std::string::npos; start = end + 1) {
      std::string candidate = found->substr(start, end - start);
      auto geometry = test_display().tool("xdotool", {"getwindowgeometry", candidate}).value_or("");
      if (geometry.find("Geometry: 48x48") == std::string::npos) id = candidate;
    }
    return !id.empty();
  })) << read_file(dir / "stderr.txt");

  const std::string geometry = test_display().tool("xdotool", {"getwindowgeometry", id}).value_or("");
  EXPECT_NE(geometry.find("Geometry: 420x700"), std::string::npos) << geometry;
  std::string colours;
  EXPECT_TRUE(program.wait_until([&] {
    colours = test_display().tool("import", {"-window", id, "-format", "%k", "info:"}).value_or("0");
    return std::stoi(colours) > 20;
  })) << "the widget shows " << colours << " colours";
  keep_screenshot("kossam_ui-widget");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << read_file(dir / "stderr.txt");
}

// The frame's top-left corner of a window: the window manager's frame is the client window's parent.
std::pair<int, int> frame_origin(const std::string& id) {
  auto value = [](const std::string& text, const std::string& key) {
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
  };
  const std::string tree = test_display().tool("xwininfo", {"-tree", "-id", id}).value_or("");
  auto at = tree.find("Parent window id: ");
  if (at == std::string::npos) return {-1, -1};
  const std::string parent = tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
  const std::string info = test_display().tool("xwininfo", {"-id", parent}).value_or("");
  return {value(info, "Absolute upper-left X:"), value(info, "Absolute upper-left Y:")};
}

// Visible windows of the program with that title ("" for the tray icon, which has none of its own).
std::vector<std::string> shown(const std::string& title) {
  std::vector<std::string> out;
  auto found = test_display().tool("xdotool", {"search", "--onlyvisible", "--class", "kossam_ui"}).value_or("");
  for (size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string id = found.substr(start, end - start);
    std::string name = test_display().tool("xdotool", {"getwindowname", id}).value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if ((title.empty() && name != "Velmora AI") || (!title.empty() && name == title)) out.push_back(id);
  }
  return out;
}

TEST_F(KossamUiDisplayTest, WindowsSitWhereTheStartUpPutsThemAndTheTrayBringsTheWidgetBack) {
  ASSERT_TRUE(test_display().start_tray_host().ok());
  // An earlier test of this program may have left the pointer where the tray puts the icon.
  ASSERT_TRUE(test_display().tool("xdotool", {"mousemove", "960", "540"}).ok());
  ChildProgram program(kProgram, {}, env, dir / "stderr.txt");
  ASSERT_TRUE(program.started());
  std::string widget, button;
  ASSERT_TRUE(program.wait_until([&] {
    // Told apart afresh each time: a window seen before its size was set is no widget for good.
    widget.clear();
    button.clear();
    for (const auto& id : shown("Velmora AI")) {
      auto geometry = test_display().tool("xdotool", {"getwindowgeometry", id}).value_or("");
      (geometry.find("Geometry: 48x48") != std::string::npos ? button : widget) = id;
    }
    return !widget.empty() && !button.empty() && !shown("").empty();
  }, kStartLimit)) << "the widget, the side-tab button and the tray icon did not all show (widget '" << widget
                   << "', button '" << button << "')\n"
                   << read_file(dir / "stderr.txt");
  // The icon is looked up when it is clicked, alone: its tooltip is a window of the program as well, and
  // a click sent to the tooltip never reaches the icon.
  auto tray_icon = [&] {
    std::string icon;
    EXPECT_TRUE(program.wait_until([&] {
      auto icons = shown("");
      if (icons.size() != 1) return false;
      icon = icons.front();
      return true;
    }, kStepLimit)) << "the tray icon is not shown alone";
    return icon;
  };

  // On a 1920 x 1080 screen at scale 1 the widget's outer corner is placed from its inner size: left
  // of the side-tab button's column (56 pixels off the right edge), 64 above the bottom; the side-tab
  // button at its default corner. The button is made and moved there after the widget is placed, so
  // each is waited for on its own.
  EXPECT_TRUE(program.wait_until([&] {
    auto [x, y] = frame_origin(widget);
    const std::string info = test_display().tool("xwininfo", {"-id", widget}).value_or("");
    auto at = info.find("Height: ");
    const int height = at == std::string::npos ? -1 : std::stoi(info.substr(at + 8));
    return x == 1444 && y + height == 1016;
  }, kStepLimit)) << "the widget did not settle at its place: its frame is at " << frame_origin(widget).first << ","
                  << frame_origin(widget).second;
  std::string button_geometry;
  EXPECT_TRUE(program.wait_until([&] {
    button_geometry = test_display().tool("xdotool", {"getwindowgeometry", button}).value_or("");
    return button_geometry.find("Position: 1868,980") != std::string::npos;
  }, kStepLimit)) << "the side-tab button did not settle at its corner: " << button_geometry;
  EXPECT_TRUE(program.wait_until([&] {
    auto colours = test_display().tool("import", {"-window", widget, "-format", "%k", "info:"}).value_or("0");
    return std::stoi(colours) > 20;
  }, kStartLimit)) << "the widget did not draw its front end";
  keep_screenshot("kossam_ui-start");

  // Closing the widget hides it; a left click on the tray icon shows it again.
  ASSERT_TRUE(test_display().tool("wmctrl", {"-i", "-c", widget}).ok());
  ASSERT_TRUE(program.wait_until([&] { return shown("Velmora AI").size() == 1; }, kStepLimit))
      << "closing the widget did not hide it";
  ASSERT_TRUE(test_display().tool("xdotool", {"mousemove", "--window", tray_icon(), "8", "8", "click", "1"}).ok());
  EXPECT_TRUE(program.wait_until([&] { return shown("Velmora AI").size() == 2; }, kStepLimit))
      << "a left click on the tray icon did not bring the widget back\n" << read_file(dir / "stderr.txt");

  // The right button opens the menu; its second item quits.
  ASSERT_TRUE(test_display().tool("xdotool", {"mousemove", "--window", tray_icon(), "8", "8", "click", "3"}).ok());
  ASSERT_TRUE(program.wait_until([&] { return testing::shown_menus("kossam_ui") == 1; }, kStepLimit))
      << "a right click on the tray icon did not open its menu";
  keep_screenshot("kossam_ui-tray-menu");
  ASSERT_TRUE(test_display().tool("xdotool", {"key", "Down", "Down", "Return"}).ok());
  EXPECT_EQ(program.wait(kStepLimit), 0) << "the tray menu's Quit did not end the program\n"
                                         << read_file(dir / "stderr.txt");
}

TEST_F(KossamUiDisplayTest, WithoutADisplayItAsksForHeadless) {
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  ChildProgram program(kProgram, {}, env, dir / "stderr.txt");
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(), 2);
  EXPECT_NE(read_file(dir / "stderr.txt").find("--headless"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
