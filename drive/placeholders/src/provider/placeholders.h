// Placeholders for every item the local database knows, made directory by directory in batches;
// entries already on disk under the same names are examined first. Items the last refresh found in
// place, with the same path, kind and size, are left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/src/db/item_store.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/placeholders/src/provider/provider_runtime.h"
#include "platform/cloud_files.h"

namespace velmora::provider {

struct PlaceholderStats {
  uint32_t attempted = 0;
  uint32_t created = 0;
  uint32_t skipped = 0;
  uint32_t failed = 0;
  std::vector<std::string> batch_failures;
  // Items whose empty entry here was cleared and made again as a placeholder, or agreed on and made now
  // with a version the service changed since: a new entry, agreed on as shown.
  std::vector<const core::LocalItem*> remade;
  // Items whose entry was made now: a placeholder holding none of the file.
  std::vector<const core::LocalItem*> made;
  // Items whose entry stands in the folder now (made, or found there).
  std::vector<const core::LocalItem*> in_place;
  // The refresh was told to stop before it was through.
  bool stopped = false;
};

// Asked between entries; true once the work under way must stop (a quit, a sign-out).
using StopCheck = std::function<bool()>;

// At most this many entries per batch, so a stop waits for no more than one batch.
inline constexpr size_t kPlaceholderBatchLimit = 256;

// The error of a refresh told to stop part-way.
inline constexpr const char* kRefreshStoppedText = "the placeholder refresh was stopped";

// counter += amount, stopping at 4294967295.
void add_saturating(uint32_t& counter, uint64_t amount);

Status refresh_placeholders(const ProviderRuntimeSlot& slot, const SyncRootConnection& connection,
                            const StopCheck& stopped = {});
// At a start: each file whose fetch the layer kept (no dehydrated mark on its placeholder in `content`)
// while the store still says it is being fetched is recorded as fetched, as the fetch would have.
void record_kept_fetches(const core::DesktopCore& core, const std::filesystem::path& content);
Result<std::vector<core::LocalItem>> list_placeholder_items(const core::DesktopCore& core);
// `items` (parents before their entries) lie in the drive folder `root`; their entries are examined in
// `content`, the folder that holds the drive folder's entries (the drive folder itself where nothing is
// mounted on it).
void create_placeholders(platform::CloudFiles& layer, const std::filesystem::path& root,
                         const std::filesystem::path& content, std::span<const core::LocalItem* const> items,
                         PlaceholderStats& stats, const StopCheck& stopped = {});
// True when the parent of the item's relative path (components joined by "\") equals the key.
bool entry_in_directory(const std::string& key, const core::LocalItem& item);
std::vector<platform::PlaceholderCreateInfo> fill_placeholder_infos(std::span<const core::LocalItem* const> items,
                                                                    std::span<const std::string> names,
                                                                    std::span<const std::string> identities);

}  // namespace velmora::provider
