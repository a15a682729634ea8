// The home-server client's managed state, shared by its commands and its pending-command poll.
#pragma once

namespace velmora::desktop {

struct HomeServerState {
  static constexpr const char* kStateName = "HomeServerState";
};

}  // namespace velmora::desktop
