// The side tab: a 48-pixel button the user drags anywhere, and a popover that opens in its monitor's
// bottom-right corner. The native side shows the popover; closing it is asked of the page through
// "side-tab-popover-hide-request", and only hide_side_tab_popover or a close request hides it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "desktop/src/command/app_runtime.h"
#include "platform/shell.h"

namespace velmora::desktop {

inline constexpr const char* kSideTabButtonLabel = "side-tab-button";
inline constexpr const char* kSideTabPopoverLabel = "side-tab-popover";

// How the set-up hook builds the two windows.
platform::WindowConfig side_tab_button_window_config();
platform::WindowConfig side_tab_popover_window_config();

// Places the new button from the saved anchor (or the default corner) and registers its callback,
// which records every move as the anchor and turns a close into hide-and-show.
void attach_side_tab_button(const std::shared_ptr<platform::Window>& button, std::shared_ptr<SideTabState> state);
void handle_side_tab_button_event(platform::Window& button, SideTabState& state, platform::WindowEvent& event);

// Sizes and moves the popover for its current monitor; failures are ignored.
void place_side_tab_popover(platform::Window& popover, std::optional<uint32_t> content_height);
// A close request hides the popover; nothing else does anything.
void handle_side_tab_popover_event(platform::Window& popover, platform::WindowEvent& event);
void register_side_tab_popover_events(const std::shared_ptr<platform::Window>& popover);

// The six commands of the side-tab pages.
Status toggle_side_tab_popover(platform::Shell& app);
Status set_side_tab_popover_visible(platform::Shell& app, bool visible);
Status hide_side_tab_popover(platform::Shell& app);
Status set_side_tab_content_height(platform::Shell& app, uint32_t content_height);
Status start_side_tab_drag(platform::Shell& app);
Status finish_side_tab_drag(platform::Shell& app);

}  // namespace velmora::desktop
