// The program's own icon as a 256 x 256 RGBA bitmap compiled into the program: the default icon of
// every window and the picture of the tray icon.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::desktop {

inline constexpr uint32_t kDefaultIconSize = 256;

struct IconBitmap {
  std::span<const uint8_t> rgba;  // row after row, 4 bytes a pixel
  uint32_t width = 0;
  uint32_t height = 0;
};

// Refers to the compiled-in pixels; nothing is copied.
IconBitmap default_window_icon();

// The same pixels as PNG bytes, encoded at build time: the tray's picture.
std::string_view default_icon_png();

}  // namespace velmora::desktop
