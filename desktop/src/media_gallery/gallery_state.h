// The photo gallery's managed state, shared by its commands.
#pragma once

namespace velmora::desktop {

struct GalleryState {
  static constexpr const char* kStateName = "GalleryState";
};

}  // namespace velmora::desktop
