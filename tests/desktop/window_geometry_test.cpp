// Window placement as pure arithmetic: the documented examples, fractional scales the headless shell
// cannot show, monitors away from the origin, tiny monitors and saturating extremes.
#include "desktop/src/app_windows/window_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::desktop {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// Feeds made-up monitors to the placement functions for the widget, the side-tab popover and the
// side-tab button, and compares the results with worked-out rectangles. Widget and popover sizes
// are chosen in logical pixels and then scaled, while the gaps that fix their right and bottom
// edges are physical pixels. A work area, where one is known, then pulls the window inward. This
// helper makes the work area 40 pixels shorter than the monitor at the bottom, or leaves it at
// full height when the monitor has 40 or fewer, so the unsigned subtraction cannot wrap.
Monitor monitor(int32_t x, int32_t y, uint32_t width, uint32_t height, double scale) {
  return Monitor{"m", {{x, y}, {width, height}}, {{x, y}, {width, height > 40 ? height - 40 : height}}, scale};
}

// One row of a placement table, used for the widget and the popover. An empty content_height means
// that no height was reported and selects the default, 700 for the widget and 720 for the popover
// before limits and scale; expected is in physical pixels.
struct Case {
  const char* name;
  Monitor monitor;
  std::optional<uint32_t> content_height;
  WindowPlacement expected;
};

// Both sides of a comparison go through this, so a mismatch prints as text like `420x700 at (1444,
// 316)`.
std::string describe(const WindowPlacement& p) {
  return std::to_string(p.size.width) + "x" + std::to_string(p.size.height) + " at (" + std::to_string(p.position.x) +
         ", " + std::to_string(p.position.y) + ")";
}

TEST(WidgetPlacementTest, DocksAtTheBottomRightCornerForEveryMonitor) {
  // The width is 420, or the logical monitor width less 24 if that is smaller; the height has a
  // floor of 480, but the logical monitor height less 80 wins over it. So 400x500 gives 376x420,
  // and 400 - 376 - 56 = -32 is held at the left edge, 0. The monitor at the far end would need x
  // = 2147483000 + 1920 - 420 - 56 = 2147484444, which is held at the int32 maximum.
  const Case cases[] = {
      {"1080p, no content", monitor(0, 0, 1920, 1080, 1), std::nullopt, {{420, 700}, {1444, 316}}},
      {"1080p, short content takes the floor", monitor(0, 0, 1920, 1080, 1), 300, {{420, 480}, {1444, 536}}},
      {"1080p, zero content takes the floor", monitor(0, 0, 1920, 1080, 1), 0, {{420, 480}, {1444, 536}}},
      {"1080p, tall content is cut to the available height", monitor(0, 0, 1920, 1080, 1), 2000,
       {{420, 1000}, {1444, 16}}},
      {"1080p, largest content", monitor(0, 0, 1920, 1080, 1), 4294967295u, {{420, 1000}, {1444, 16}}},
      {"4K at 1.5", monitor(0, 0, 3840, 2160, 1.5), std::nullopt, {{630, 1050}, {3154, 1046}}},
      {"4K at 1.5, content 600", monitor(0, 0, 3840, 2160, 1.5), 600, {{630, 900}, {3154, 1196}}},
      {"1440p at 1.25", monitor(0, 0, 2560, 1440, 1.25), std::nullopt, {{525, 875}, {1979, 501}}},
      {"800x600", monitor(0, 0, 800, 600, 1), std::nullopt, {{420, 520}, {324, 16}}},
      {"400x500", monitor(0, 0, 400, 500, 1), std::nullopt, {{376, 420}, {0, 16}}},
      {"left of the primary", monitor(-1920, 0, 1920, 1080, 1), std::nullopt, {{420, 700}, {-476, 316}}},
      {"scale below 1 counts as 1", monitor(0, 0, 1920, 1080, 0.75), std::nullopt, {{420, 700}, {1444, 316}}},
      {"scale that is not a number counts as 1", monitor(0, 0, 1920, 1080, std::nan("")), std::nullopt,
       {{420, 700}, {1444, 316}}},
      // 1366 / 1.75 = 780.57 -> 781 logical; 700 * 1.75 = 1225 physical; 420 * 1.75 = 735.
      {"odd fractional scale", monitor(0, 0, 1366, 1366, 1.75), std::nullopt, {{735, 1225}, {575, 77}}},
      // 1080 / 1.25 = 864 logical: 700 fits below 784 and becomes 875 physical.
      {"1080p at 1.25", monitor(0, 0, 1920, 1080, 1.25), std::nullopt,
       {{525, 875}, {1339, 141}}},
      // Logical 10x10: both margins eat everything, so 1 logical pixel, never 0.
      {"a monitor smaller than the margins", monitor(5, 7, 10, 10, 1), std::nullopt, {{1, 1}, {5, 7}}},
      {"a monitor at the far end of the coordinates", monitor(2147483000, 0, 1920, 1080, 1), std::nullopt,
       {{420, 700}, {std::numeric_limits<int32_t>::max(), 316}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(widget_placement(c.monitor, c.content_height)), describe(c.expected)) << c.name;
}

// A panel at the top (a tray bar) or at the side: the windows stay in the work area, their title
// bars never under the panel.
TEST(WidgetPlacementTest, WindowsStayInsideTheWorkArea) {
  Monitor laptop{"m", {{0, 0}, {1366, 768}}, {{0, 30}, {1366, 738}}, 1};
  auto widget = widget_placement(laptop, 2000);
  // The height comes from the whole monitor, 768 - 80 = 688. The top would then be 768 - 688 - 64
  // = 16, under the panel, so it moves down to 30.
  EXPECT_EQ(describe(widget), "420x688 at (890, 30)");
  auto popover = side_tab_popover_placement(laptop, std::nullopt);
  EXPECT_GE(popover.position.y, 30);
  EXPECT_LE(popover.position.y + int64_t{popover.size.height}, 768);
  // A panel on the right: the widget moves left of it (its right edge on the work area's).
  Monitor side{"m", {{0, 0}, {1920, 1080}}, {{0, 0}, {1800, 1080}}, 1};
  // From the monitor's edge x would be 1444 and the widget would end at 1864, past the work area's
  // 1800, so x becomes 1800 - 420 = 1380.
  EXPECT_EQ(describe(widget_placement(side, std::nullopt)), "420x700 at (1380, 316)");
  // No work area known: the monitor's placement as it was.
  Monitor unknown{"m", {{0, 0}, {1920, 1080}}, {{0, 0}, {0, 0}}, 1};
  EXPECT_EQ(describe(widget_placement(unknown, std::nullopt)), "420x700 at (1444, 316)");
}

// The side-tab button's default place is beside the widget, never over it (it hid "Check for updates").
TEST(WidgetPlacementTest, TheSideTabButtonsDefaultPlaceNeverCoversTheWidget) {
  const Monitor monitors[] = {monitor(0, 0, 1920, 1080, 1), monitor(0, 0, 1366, 768, 1), monitor(0, 0, 3840, 2160, 1.5),
                              monitor(-1920, 0, 1920, 1080, 1.25)};
  for (const auto& m : monitors) {
    // No height, one below the floor and one above the limit give the default, the shortest and
    // the tallest widget.
    for (std::optional<uint32_t> content : {std::optional<uint32_t>(), std::optional<uint32_t>(300), std::optional<uint32_t>(5000)}) {
      const auto widget = widget_placement(m, content);
      const auto button = side_tab_button_placement(m, std::nullopt);
      // Being clear on one axis is enough: at 1080p the widget ends at 1444 + 420 = 1864 and the
      // button starts at 1868. The 64-bit sums matter left of the primary monitor, where the
      // widget's right edge is -56; a signed position plus an unsigned size in 32 bits would turn
      // that into a huge positive number.
      const bool apart = int64_t{button.position.x} >= int64_t{widget.position.x} + widget.size.width ||
                         int64_t{button.position.y} >= int64_t{widget.position.y} + widget.size.height;
      EXPECT_TRUE(apart) << m.bounds.size.width << "x" << m.bounds.size.height << " " << describe(widget);
    }
  }
}

TEST(WidgetPlacementTest, HalvesRoundAwayFromZero) {
  // 1001 / 2 = 500.5 -> 501 logical; width 420 -> 840, height 501 - 80 = 421 -> 842.
  EXPECT_EQ(describe(widget_placement(monitor(0, 0, 1001, 1001, 2), std::nullopt)), "840x842 at (105, 95)");
  // 3 / 2 = 1.5 becomes 2 and 1 * 2.5 = 2.5 becomes 3. A size of 0 still comes out as 1, a product
  // past uint32 stays at its maximum, and a scale below 1 is raised to 1.
  EXPECT_EQ(to_logical_pixels(3, 2), 2u);
  EXPECT_EQ(to_physical_pixels(1, 2.5), 3u);
  EXPECT_EQ(to_physical_pixels(0, 1), 1u);
  EXPECT_EQ(to_physical_pixels(4294967295u, 1.5), 4294967295u);
  EXPECT_EQ(effective_scale(0.5), 1.0);
  EXPECT_EQ(effective_scale(2.25), 2.25);
}

TEST(SideTabPopoverPlacementTest, SitsOnTheButtonsDefaultCorner) {
  // A reported height gets 20 added before scaling, so 360 gives 380, and the limit is the logical
  // monitor height less 68, 1012 at 1080p. The gaps are 4 and 52: 1920 - 450 - 4 = 1466 and 1080 -
  // 720 - 52 = 308. The sum for 4294967290 has to saturate; wrapped, it would be 14 and give a
  // tiny window instead of the tallest.
  const Case cases[] = {
      {"1080p, no content", monitor(0, 0, 1920, 1080, 1), std::nullopt, {{450, 720}, {1466, 308}}},
      {"1080p, stored 360", monitor(0, 0, 1920, 1080, 1), 360, {{450, 380}, {1466, 648}}},
      {"1080p, 500", monitor(0, 0, 1920, 1080, 1), 500, {{450, 520}, {1466, 508}}},
      {"1080p, 2000", monitor(0, 0, 1920, 1080, 1), 2000, {{450, 1012}, {1466, 16}}},
      {"1080p, content + 20 saturates", monitor(0, 0, 1920, 1080, 1), 4294967290u, {{450, 1012}, {1466, 16}}},
      {"4K at 1.5", monitor(0, 0, 3840, 2160, 1.5), std::nullopt, {{675, 1080}, {3161, 1028}}},
      {"4K at 1.5, 500", monitor(0, 0, 3840, 2160, 1.5), 500, {{675, 780}, {3161, 1328}}},
      {"1366x768", monitor(0, 0, 1366, 768, 1), std::nullopt, {{450, 700}, {912, 16}}},
      {"400x500", monitor(0, 0, 400, 500, 1), std::nullopt, {{388, 432}, {8, 16}}},
      // 1440 / 1.25 = 1152 logical, 450 * 1.25 = 562.5 -> 563, 720 * 1.25 = 900.
      {"1440p at 1.25", monitor(0, 0, 2560, 1440, 1.25), std::nullopt, {{563, 900}, {1993, 488}}},
      {"wider than a tiny monitor stays on its left and top edges", monitor(100, 50, 10, 10, 1), std::nullopt,
       {{21, 1}, {100, 50}}},
      {"below the primary", monitor(0, 1080, 1920, 1080, 1), std::nullopt, {{450, 720}, {1466, 1388}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(side_tab_popover_placement(c.monitor, c.content_height)), describe(c.expected)) << c.name;
}

TEST(SideTabButtonPlacementTest, FollowsTheAnchorWithinTheMonitor) {
  const Monitor m = monitor(0, 0, 1920, 1080, 1);
  // The default anchor lies 4 in from the right and 52 up from the bottom: 1920 - 4 = 1916 and
  // 1080 - 52 = 1028.
  EXPECT_EQ(default_side_tab_anchor(m), (PhysicalPosition{1916, 1028}));
  struct AnchorCase {
    std::optional<PhysicalPosition> anchor;
    PhysicalPosition expected;
  };
  // The anchor is the button's bottom right corner, so the position is the anchor less 48 on both
  // axes, then held so that the whole button stays on the monitor: 100 gives 52, 10 would give -38
  // and becomes 0, and 5000 becomes 1920 - 48 = 1872 and 1080 - 48 = 1032.
  const AnchorCase cases[] = {
      {std::nullopt, {1868, 980}}, {PhysicalPosition{100, 100}, {52, 52}}, {PhysicalPosition{10, 10}, {0, 0}},
      {PhysicalPosition{5000, 5000}, {1872, 1032}}, {PhysicalPosition{-5000, 600}, {0, 552}},
  };
  for (const auto& c : cases) {
    auto placement = side_tab_button_placement(m, c.anchor);
    EXPECT_EQ(placement.size, (PhysicalSize{48, 48}));
    EXPECT_EQ(placement.position, c.expected) << (c.anchor ? c.anchor->x : -1);
  }
  // The button is never scaled, and a monitor narrower than the button pins it to the left edge.
  EXPECT_EQ(side_tab_button_placement(monitor(0, 0, 3840, 2160, 2), std::nullopt).position, (PhysicalPosition{3788, 2060}));
  EXPECT_EQ(side_tab_button_placement(monitor(-1920, -40, 30, 30, 1), std::nullopt).position,
            (PhysicalPosition{-1920, -40}));
  // The way back from a button position to its anchor adds the 48 again, so 100 gives 148. At the
  // int32 maximum the sum stays there instead of wrapping to a negative coordinate.
  EXPECT_EQ(side_tab_anchor_at({100, 100}), (PhysicalPosition{148, 148}));
  EXPECT_EQ(side_tab_anchor_at({std::numeric_limits<int32_t>::max(), -20}),
            (PhysicalPosition{std::numeric_limits<int32_t>::max(), 28}));
}

}  // namespace
}  // namespace velmora::desktop
