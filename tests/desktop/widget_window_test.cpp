// The widget window on the headless shell: showing places, restores, focuses and announces it; focus
// loss and close requests hide it without destroying it; the height command resizes without showing.
#include "desktop/src/app_windows/widget_window.h"

#include <gtest/gtest.h>

#include "tests/desktop/window_fixture.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::answer_of;
using testing::placement_of;
using testing::WindowTest;

// Drives the show, hide and height functions on a headless shell and compares window snapshots and
// recorded events with exact values. Window work is queued on the main thread; window() and
// exists() wait for it before they look, but shell->count() does not, so a count comes after one
// of them or after a sync. The height command and the show meet in widget->content_height. Only
// start_shown attaches the focus and close handlers; tests that begin with start() run without
// them.
class WidgetWindowTest : public WindowTest {
 protected:
  // The widget registered and shown, as the set-up hook leaves it.
  void start_shown(Start options = {}) {
    start(std::move(options));
    // The handlers go on before the show, so focus changes that follow it reach them. The show
    // goes through the decorator, which records its event.
    headless().run_on_main_thread([this] {
      auto main = headless().window("main");
      register_widget_window_events(main);
      show_widget_window(*shell);
    });
    headless().sync();
  }
};

TEST_F(WidgetWindowTest, ShowingPlacesRestoresFocusesAndAnnounces) {
  start();
  // Minimized first, so the later check on `minimized` proves a restore and not the starting
  // state.
  headless().user_minimize("main");
  headless().run_on_main_thread([this] { show_widget_window(*shell); });
  auto w = window("main");
  // No height has been reported, so 700 is used: 1920 - 420 - 56 = 1444 and 1080 - 700 - 64 = 316.
  EXPECT_EQ(placement_of(w), "420x700 at (1444, 316)");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  ASSERT_EQ(shell->count("widget-shown"), 1u);
  EXPECT_EQ(shell->sent()[0].payload, json::object());
  EXPECT_EQ(app->events("widget-shown", 1).front()["payload"], json::object());

  // Showing a visible widget again places it with the last reported height and announces it again.
  widget->content_height.set(600);
  headless().run_on_main_thread([this] { show_widget_window(*shell); });
  EXPECT_EQ(placement_of(window("main")), "420x600 at (1444, 416)");
  EXPECT_EQ(shell->count("widget-shown"), 2u);
}

TEST_F(WidgetWindowTest, FocusLossAndCloseRequestsHideButKeepTheWindow) {
  start_shown();
  ASSERT_TRUE(window("main").visible);

  headless().user_unfocus("main");
  EXPECT_FALSE(window("main").visible);
  // window() returns a default snapshot for a window that is gone, so being invisible there does
  // not prove that it survived.
  EXPECT_TRUE(exists("main"));

  // The focus loss has already hidden it; without this show the close request would meet a hidden
  // window and prove nothing.
  headless().run_on_main_thread([this] { show_widget_window(*shell); });
  ASSERT_TRUE(window("main").visible);
  headless().user_close("main");
  auto w = window("main");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.destroyed);

  // Moves, resizes and focus gains do nothing.
  headless().run_on_main_thread([this] { show_widget_window(*shell); });
  headless().user_move("main", {10, 10});
  headless().user_focus("main");
  EXPECT_TRUE(window("main").visible);
}

TEST_F(WidgetWindowTest, ContentHeightResizesAndMovesWithoutShowing) {
  start();
  headless().run_on_main_thread([this] { hide_widget_window(*shell); });
  struct Case {
    json height;
    std::string placement;
  };
  // y is 1080 - 64 - height, with the height held between 480 and 1080 - 80 = 1000: 300 becomes
  // 480 at 536, 2000 becomes 1000 at 16, and 640 stays and lands at 376.
  const Case cases[] = {{300, "420x480 at (1444, 536)"},
                        {0, "420x480 at (1444, 536)"},
                        {2000, "420x1000 at (1444, 16)"},
                        {4294967295u, "420x1000 at (1444, 16)"},
                        {640, "420x640 at (1444, 376)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(call("set_widget_content_height", {{"contentHeight", c.height}})), "ok:null");
    auto w = window("main");
    EXPECT_EQ(placement_of(w), c.placement) << c.height;
    EXPECT_FALSE(w.visible);
  }
  // The stored value is the one reported, unclamped.
  EXPECT_EQ(widget->content_height.get(), 640u);
  EXPECT_EQ(shell->count("widget-shown"), 0u);
}

TEST_F(WidgetWindowTest, ArgumentsThatAreNotWholeNumbersChangeNothing) {
  start();
  widget->content_height.set(555);
  // A fraction, a whole value written as a float, a negative, a string, one past the largest
  // uint32 and a missing field: each is refused and leaves the 555 in place.
  for (const char* args : {R"({"contentHeight":640.5})", R"({"contentHeight":640.0})", R"({"contentHeight":-1})",
                           R"({"contentHeight":"640"})", R"({"contentHeight":4294967296})", R"({})"}) {
    auto answer = call("set_widget_content_height", json::parse(args));
    EXPECT_TRUE(answer.contains("error")) << args;
    EXPECT_NE(answer.value("error", "").find("contentHeight"), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(widget->content_height.get(), 555u);
  EXPECT_EQ(placement_of(window("main")), "420x700 at (750, 190)");  // where the shell first put it
}

TEST_F(WidgetWindowTest, WithoutTheWidgetTheCommandFailsAndTheOthersDoNothing) {
  start({.with_widget = false});
  EXPECT_EQ(answer_of(call("set_widget_content_height", {{"contentHeight", 300}})),
            "error:Widget window is not available");
  // A refused command leaves no height behind for a later show to pick up.
  EXPECT_FALSE(widget->content_height.get().has_value());
  headless().run_on_main_thread([this] {
    show_widget_window(*shell);
    hide_widget_window(*shell);
  });
  // No window() call waits for the queued closure here, so without this the count could be read
  // too early.
  headless().sync();
  EXPECT_EQ(shell->count("widget-shown"), 0u);
}

TEST_F(WidgetWindowTest, WithoutAMonitorTheWidgetKeepsItsPlaceAndIsStillShown) {
  start({.monitors = {}});
  auto before = window("main");
  headless().run_on_main_thread([this] { show_widget_window(*shell); });
  auto after = window("main");
  EXPECT_EQ(placement_of(after), placement_of(before));
  EXPECT_TRUE(after.visible);
  EXPECT_EQ(shell->count("widget-shown"), 1u);
  EXPECT_EQ(answer_of(call("set_widget_content_height", {{"contentHeight", 300}})), "ok:null");
  EXPECT_EQ(placement_of(window("main")), placement_of(before));
}

TEST_F(WidgetWindowTest, AScaledMonitorGetsPhysicalSizes) {
  start({.monitors = {platform::Monitor{"4k", {{0, 0}, {3840, 2160}}, {{0, 0}, {3840, 2100}}, 1.5}}});
  headless().run_on_main_thread([this] { show_widget_window(*shell); });
  // Sizes are scaled, the gaps to the edges are not: 420 * 1.5 = 630 and 700 * 1.5 = 1050, then
  // 3840 - 630 - 56 = 3154 and 2160 - 1050 - 64 = 1046.
  EXPECT_EQ(placement_of(window("main")), "630x1050 at (3154, 1046)");
  EXPECT_EQ(answer_of(call("set_widget_content_height", {{"contentHeight", 600}})), "ok:null");
  EXPECT_EQ(placement_of(window("main")), "630x900 at (3154, 1196)");
}

}  // namespace
}  // namespace velmora::desktop
