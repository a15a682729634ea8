// The photo gallery's commands: its status, install, start and the gallery's own window.
#pragma once

#include "desktop/src/command/command_adapter.h"
#include "desktop/src/media_gallery/gallery_paths.h"
#include "desktop/src/media_gallery/gallery_state.h"

namespace velmora::desktop::gallery_commands {

inline constexpr const char* kGalleryBusy = "Media Gallery is already being installed or started.";

CommandResult get_media_gallery_status(const CommandArgs& args);
CommandResult install_media_gallery(const CommandArgs& args);
CommandResult start_media_gallery(const CommandArgs& args);
CommandResult open_media_gallery(const CommandArgs& args);

// The folders and files of the stack, in their fixed order; the first failure ends it.
Status prepare_media_gallery(const gallery::MediaGalleryPaths& paths, const gallery::SavedMediaGalleryProfile& saved,
                             const gallery::GallerySettings& settings);

}  // namespace velmora::desktop::gallery_commands
