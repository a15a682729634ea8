// The photo gallery's commands; they join the dispatcher's table as they land.
#pragma once

#include "desktop/src/main/command_adapter.h"
#include "desktop/src/media_gallery/gallery_state.h"

namespace velmora::desktop::gallery_commands {}
