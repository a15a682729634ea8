// The drive-folder look-ups the provider needs: the folder itself (created), the trash test, the
// names the sync leaves alone and an item with its local path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/src/db/item_store.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::provider {

// The drive root after creating it (and, ignoring failures, the relay folders in it).
Result<std::filesystem::path> ensure_local_drive_folder(const core::DesktopCore& core);
// True when the first component of the path below the root is "trash" (ASCII letters folded).
bool is_trash_path(const std::filesystem::path& path, const std::filesystem::path& root);
// True for the names the sync never touches and for entries carrying the system mark.
bool is_ignored_local_name(const std::filesystem::path& path);
// The live item with that id and its path under the current drive root; none when there is none.
Result<std::optional<core::LocalItem>> local_item_path(const core::DesktopCore& core, std::string_view item_id);

}  // namespace velmora::provider
