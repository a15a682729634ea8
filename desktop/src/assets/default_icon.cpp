// The program's icon: the pixels are drawn at build time by desktop/tools/icon_generator.cpp and
// compiled into this library, with their PNG.
#include "desktop/src/assets/default_icon.h"

namespace velmora::desktop {

extern const char kDefaultIconRgba[];
extern const char kDefaultIconPng[];
extern const size_t kDefaultIconPngSize;

IconBitmap default_window_icon() {
  return {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kDefaultIconRgba),
                                   kDefaultIconSize * kDefaultIconSize * 4),
          kDefaultIconSize, kDefaultIconSize};
}

std::string_view default_icon_png() { return {kDefaultIconPng, kDefaultIconPngSize}; }

}  // namespace velmora::desktop
