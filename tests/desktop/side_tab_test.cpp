// The side tab on the headless shell: the button's placement, anchor and close behaviour, and the six
// commands with their events, placements and failure texts.
#include "desktop/src/app_windows/side_tab.h"

#include <gtest/gtest.h>

#include "tests/desktop/window_fixture.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::answer_of;
using testing::FaultyShell;
using testing::placement_of;
using testing::WindowTest;

// Adds the two side-tab windows to the window fixture. Tests that need them missing call start()
// directly instead of start_side_tab().
class SideTabTest : public WindowTest {
 protected:
  // Both windows built and attached as the set-up hook does it.
  void start_side_tab(Start options = {}) {
    // This replaces any prepare step the caller passed, so options can usefully carry only other
    // settings, such as the monitors.
    options.prepare = [this](FaultyShell& s) {
      auto button = s.create_window(side_tab_button_window_config());
      ASSERT_TRUE(button.ok());
      attach_side_tab_button(*button, side_tab);
      auto popover = s.create_window(side_tab_popover_window_config());
      ASSERT_TRUE(popover.ok());
      place_side_tab_popover(**popover, std::nullopt);
      register_side_tab_popover_events(*popover);
    };
    start(std::move(options));
    headless().sync();
  }
};

TEST_F(SideTabTest, TheButtonStartsInTheDefaultCornerAndItsMovesBecomeTheAnchor) {
  start_side_tab();
  auto button = window("side-tab-button");
  EXPECT_EQ(placement_of(button), "48x48 at (1868, 980)");
  EXPECT_TRUE(button.visible);
  // The anchor is the button's bottom right corner, not its position: 1868 + 48 = 1916 and 980 +
  // 48 = 1028.
  EXPECT_EQ(side_tab->anchor.get(), (platform::PhysicalPosition{1916, 1028}));

  // A move by the user updates the anchor in the same way: 100 + 48 = 148 on both axes.
  headless().user_move("side-tab-button", {100, 100});
  headless().sync();
  EXPECT_EQ(side_tab->anchor.get(), (platform::PhysicalPosition{148, 148}));

  // A button attached later starts from the saved anchor.
  headless().run_on_main_thread([this] {
    platform::WindowConfig config = side_tab_button_window_config();
    config.label = "second-button";
    attach_side_tab_button(*shell->create_window(config), side_tab);
  });
  // The saved anchor (148, 148) less the size of 48 gives (100, 100); without it the button would
  // have gone to the default corner.
  EXPECT_EQ(placement_of(window("second-button")), "48x48 at (100, 100)");
}

TEST_F(SideTabTest, TheButtonCannotBeClosedAndIgnoresFocus) {
  start_side_tab();
  headless().user_focus("side-tab-button");
  headless().user_unfocus("side-tab-button");
  // The close request is refused outright: the window is neither hidden nor destroyed.
  headless().user_close("side-tab-button");
  auto button = window("side-tab-button");
  EXPECT_TRUE(button.visible);
  EXPECT_FALSE(button.destroyed);
}

TEST_F(SideTabTest, ThePopoverIsPlacedButHiddenUntilOpened) {
  start_side_tab();
  auto popover = window("side-tab-popover");
  // The right and bottom edges are 1466 + 450 = 1916 and 308 + 720 = 1028, the same corner as the
  // button's.
  EXPECT_EQ(placement_of(popover), "450x720 at (1466, 308)");
  EXPECT_FALSE(popover.visible);
}

TEST_F(SideTabTest, ToggleOpensThenOnlyAsksThePageToClose) {
  start_side_tab();
  EXPECT_EQ(answer_of(call("toggle_side_tab_popover")), "ok:null");
  auto popover = window("side-tab-popover");
  EXPECT_TRUE(popover.visible);
  EXPECT_TRUE(popover.focused);
  EXPECT_EQ(placement_of(popover), "450x720 at (1466, 308)");
  EXPECT_EQ(app->events("side-tab-popover-shown", 1).front()["payload"], json::object());

  // With the popover visible, the toggle sends a request and leaves the window up. The window goes
  // away only with the separate hide command below.
  EXPECT_EQ(answer_of(call("toggle_side_tab_popover")), "ok:null");
  EXPECT_EQ(app->events("side-tab-popover-hide-request", 1).front()["payload"], json::object());
  EXPECT_TRUE(window("side-tab-popover").visible);
  EXPECT_EQ(shell->count("side-tab-popover-shown"), 1u);

  EXPECT_EQ(answer_of(call("hide_side_tab_popover")), "ok:null");
  EXPECT_FALSE(window("side-tab-popover").visible);
  EXPECT_EQ(shell->sent().size(), 2u);  // hiding sends nothing
}

// Unlike the toggle, this command does not look at the current state first: asking for false on a
// hidden popover still sends the hide request.
TEST_F(SideTabTest, SetVisibleOpensOrAsksEvenWhenAlreadyHidden) {
  start_side_tab();
  EXPECT_EQ(answer_of(call("set_side_tab_popover_visible", {{"visible", false}})), "ok:null");
  EXPECT_FALSE(window("side-tab-popover").visible);
  EXPECT_EQ(shell->count("side-tab-popover-hide-request"), 1u);

  EXPECT_EQ(answer_of(call("set_side_tab_popover_visible", {{"visible", true}})), "ok:null");
  EXPECT_TRUE(window("side-tab-popover").visible);
  EXPECT_EQ(shell->count("side-tab-popover-shown"), 1u);

  // A string in place of the boolean is refused with an error that names the argument, and the
  // event count stays at the two sent above.
  auto wrong = call("set_side_tab_popover_visible", {{"visible", "yes"}});
  EXPECT_NE(wrong.value("error", "").find("visible"), std::string::npos) << wrong.dump();
  EXPECT_EQ(shell->sent().size(), 2u);
}

TEST_F(SideTabTest, ContentHeightIsRaisedStoredAndPlacedWithoutShowing) {
  start_side_tab();
  struct Case {
    uint32_t reported;
    uint32_t stored;
    std::string placement;
  };
  // Heights below 360 are raised to 360, and the window gets 20 more than the stored value. With
  // the bottom edge fixed at 1028, a report of 300 gives 380 high and a top of 1028 - 380 = 648.
  // Large values are stored unchanged and limited only when placed, at 1012 high with the top at
  // 16. The last row is the largest 32-bit value, where adding 20 in 32 bits would wrap round to
  // 19.
  const Case cases[] = {{300, 360, "450x380 at (1466, 648)"},
                        {0, 360, "450x380 at (1466, 648)"},
                        {500, 500, "450x520 at (1466, 508)"},
                        {2000, 2000, "450x1012 at (1466, 16)"},
                        {4294967295u, 4294967295u, "450x1012 at (1466, 16)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(call("set_side_tab_content_height", {{"contentHeight", c.reported}})), "ok:null");
    EXPECT_EQ(side_tab->content_height.get(), c.stored);
    auto popover = window("side-tab-popover");
    EXPECT_EQ(placement_of(popover), c.placement) << c.reported;
    EXPECT_FALSE(popover.visible);
  }
  // Neither resizing nor storing a height tells the pages anything.
  EXPECT_TRUE(shell->sent().empty());

  // Opening uses the stored height.
  ASSERT_EQ(answer_of(call("set_side_tab_content_height", {{"contentHeight", 500}})), "ok:null");
  ASSERT_EQ(answer_of(call("toggle_side_tab_popover")), "ok:null");
  EXPECT_EQ(placement_of(window("side-tab-popover")), "450x520 at (1466, 508)");
}

TEST_F(SideTabTest, AScaledMonitorGetsPhysicalSizes) {
  // At scale 1.5 the 450x720 popover becomes 675x1080 physical pixels, and 1020 + 1080 = 2100 is
  // the work area's bottom.
  start_side_tab({.monitors = {platform::Monitor{"4k", {{0, 0}, {3840, 2160}}, {{0, 0}, {3840, 2100}}, 1.5}}});
  // Docked 52 above the monitor's bottom it would reach 8 pixels under the task bar (work area ends
  // at 2100): it sits on the work area's edge instead.
  EXPECT_EQ(placement_of(window("side-tab-popover")), "675x1080 at (3161, 1020)");
  EXPECT_EQ(answer_of(call("set_side_tab_content_height", {{"contentHeight", 500}})), "ok:null");
  // The height is scaled after the 20 is added: (500 + 20) * 1.5 = 780, which again ends at 2100.
  EXPECT_EQ(placement_of(window("side-tab-popover")), "675x780 at (3161, 1320)");
  // The button stays at 48 physical pixels whatever the scale. Its bottom edge, 2060 + 48 = 2108,
  // does reach below the work area, so only the popover is fitted to it.
  EXPECT_EQ(placement_of(window("side-tab-button")), "48x48 at (3788, 2060)");
}

TEST_F(SideTabTest, DragIsHandedToTheShellAndFinishingAlwaysAnswers) {
  start_side_tab();
  // Finishing is accepted with no drag begun, so a page may send it without keeping track.
  EXPECT_EQ(answer_of(call("finish_side_tab_drag")), "ok:null");
  EXPECT_EQ(answer_of(call("start_side_tab_drag")), "ok:null");
  EXPECT_EQ(window("side-tab-button").drag_requests, 1);
  EXPECT_EQ(answer_of(call("finish_side_tab_drag")), "ok:null");
}

// A close by the user becomes a hide, so the same window can be opened again later. Focus loss
// must leave the popover up, unlike the main widget, which hides then.
TEST_F(SideTabTest, ClosingThePopoverHidesItQuietlyAndFocusLossDoesNot) {
  start_side_tab();
  ASSERT_EQ(answer_of(call("toggle_side_tab_popover")), "ok:null");
  headless().user_unfocus("side-tab-popover");
  EXPECT_TRUE(window("side-tab-popover").visible);
  headless().user_close("side-tab-popover");
  auto popover = window("side-tab-popover");
  EXPECT_FALSE(popover.visible);
  EXPECT_FALSE(popover.destroyed);
  EXPECT_EQ(shell->sent().size(), 1u);  // only the shown event of the toggle
}

TEST_F(SideTabTest, WithoutTheWindowsEveryCommandFailsWithItsText) {
  start();
  const std::string popover = "error:Side tab popover window is not available";
  EXPECT_EQ(answer_of(call("toggle_side_tab_popover")), popover);
  EXPECT_EQ(answer_of(call("set_side_tab_popover_visible", {{"visible", true}})), popover);
  // Asking to hide needs the window as well, although with one present it would only send an
  // event.
  EXPECT_EQ(answer_of(call("set_side_tab_popover_visible", {{"visible", false}})), popover);
  EXPECT_EQ(answer_of(call("hide_side_tab_popover")), popover);
  EXPECT_EQ(answer_of(call("set_side_tab_content_height", {{"contentHeight", 500}})), popover);
  EXPECT_EQ(answer_of(call("start_side_tab_drag")), "error:Side tab button window is not available");
  // Finishing a drag is the one command here that succeeds without its window.
  EXPECT_EQ(answer_of(call("finish_side_tab_drag")), "ok:null");
  // The height command fails before storing anything, so a refused call leaves no height behind
  // for a later opening.
  EXPECT_FALSE(side_tab->content_height.get().has_value());
  EXPECT_TRUE(shell->sent().empty());
}

}  // namespace
}  // namespace velmora::desktop
