// The placeholder refresh: list the items, then per directory clear empty leftovers, make one batch
// and count what the layer answered.
#include "drive/placeholders/src/provider/placeholders.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/os_error.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "platform/file_attributes.h"

namespace velmora::provider {

namespace {

constexpr const char* kTarget = "cfapi.placeholders";

// The last "\"-separated component; the whole text when there is none.
std::string entry_name(const std::string& relative_path) {
  auto at = relative_path.rfind('\\');
  if (at == std::string::npos || at + 1 == relative_path.size()) return relative_path;
  return relative_path.substr(at + 1);
}

std::string parent_key(const std::string& relative_path) {
  auto at = relative_path.rfind('\\');
  return at == std::string::npos ? std::string() : relative_path.substr(0, at);
}

// The directory's path below the root with "\" between components; empty outside the root.
std::string directory_key(const std::filesystem::path& root, const std::filesystem::path& directory) {
  auto normal_root = root.lexically_normal();
  auto normal_dir = directory.lexically_normal();
  auto it = normal_dir.begin();
  for (const auto& part : normal_root) {
    if (part.empty()) continue;
    if (it == normal_dir.end() || *it != part) return {};
    ++it;
  }
  std::string key;
  for (; it != normal_dir.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (!key.empty()) key += '\\';
    key += it->string();
  }
  return key;
}

std::filesystem::path join_relative(const std::filesystem::path& root, const std::string& relative_path) {
  std::string native = relative_path;
  for (char& c : native)
    if (c == '\\') c = '/';
  return root / native;
}

// Clears an empty user entry standing where a placeholder goes; anything with content stays. Whether
// it was cleared. `path` is in the content folder, `shown` the same entry in the drive folder.
bool examine_existing_entry(const std::filesystem::path& path, const std::string& shown) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto marks = platform::read_file_attributes(path, false);
  if (!marks.ok() || marks->placeholder) return false;
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) == 0) {
      append_provider_log("INFO", kTarget, "Removed empty pre-existing non-placeholder directory",
                          "path='" + shown + "'");
      return true;
    }
    append_provider_log("INFO", kTarget, "Preserved non-empty pre-existing directory; placeholder skip is benign",
                        "path='" + shown + "'");
    return false;
  }
  if (st.st_size != 0) {
    append_provider_log("INFO", kTarget, "Preserved non-empty user file; placeholder skip is benign",
                        "path='" + shown + "' size=" + std::to_string(st.st_size));
    return false;
  }
  if (::unlink(path.c_str()) == 0) {
    append_provider_log("INFO", kTarget, "Removed 0-byte pre-existing non-placeholder file", "path='" + shown + "'");
    return true;
  }
  append_provider_log("ERROR", kTarget, "Failed to remove 0-byte non-placeholder",
                      "path='" + shown + "' error=" + os_error_text(errno));
  return false;
}

// An entry both sides had agreed on, made again as a placeholder, is still that item: the agreed state
// takes the new entry's stamp, so the scan knows it by its inode wherever the user moves it next.
void agree_on_remade_entries(const core::DesktopCore& core, std::span<const core::LocalItem* const> remade) {
  auto root = core::open_local_drive_folder(core);
  if (!root) return;
  for (const auto* item : remade) {
    if (!item->has_agreed_state() || item->local_inode == core::kEntryGiven.inode) continue;
    auto place = core::open_local_item_place(*root, item->relative_path);
    if (!place.ok() || !*place) continue;
    if (auto stamp = core::read_local_stamp((*place)->parent, (*place)->name))
      (void)core::record_agreed_state(core.database, item->id, item->synced_sha256,
                                      item->is_folder ? 0 : item->synced_size, *stamp);
  }
}

}  // namespace

void add_saturating(uint32_t& counter, uint64_t amount) {
  const uint64_t sum = static_cast<uint64_t>(counter) + amount;
  counter = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

bool entry_in_directory(const std::string& key, const core::LocalItem& item) {
  return parent_key(item.relative_path) == key;
}

std::vector<platform::PlaceholderCreateInfo> fill_placeholder_infos(std::span<const core::LocalItem* const> items,
                                                                    std::span<const std::string> names,
                                                                    std::span<const std::string> identities) {
  std::vector<platform::PlaceholderCreateInfo> infos(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& info = infos[i];
    info.relative_file_name = names[i];
    info.file_attributes = items[i]->is_folder ? platform::kFileAttributeDirectory : platform::kFileAttributeNormal;
    info.file_size = items[i]->is_folder ? 0 : items[i]->size;
    info.file_identity = identities[i];
    info.flags = platform::kPlaceholderMarkInSync | platform::kPlaceholderSupersede;
    info.result = 0;
  }
  return infos;
}

Result<std::vector<core::LocalItem>> list_placeholder_items(const core::DesktopCore& core) {
  const auto root = core::local_drive_root(core);
  auto items = VEL_TRY(core::list_local_items(core.database, root));
  // An item with a change of its own waiting here (moved, renamed or removed before a stop) is not
  // shown again where it was: that change is sent instead.
  const auto waiting = VEL_TRY(core::list_waiting_job_keys(core.database));
  const std::unordered_set<std::string> changed(waiting.item_ids.begin(), waiting.item_ids.end());
  // Nor one renamed here and sent while the store still has it under its old name: the next pull
  // lists it under the new one. The rename carries only the name, so only the name counts.
  std::unordered_map<std::string, std::string> renamed;
  for (auto& [id, path] : VEL_TRY(core::list_unlisted_renames(core.database))) renamed[std::move(id)] = std::move(path);
  // Nor one listed at a new place that the pull has not followed yet (stopped before): its entry stands
  // where it was, and the next pull moves it.
  std::unordered_set<std::string> unfollowed;
  for (auto& [id, path] : VEL_TRY(core::list_unfollowed_paths(core.database))) unfollowed.insert(std::move(id));
  std::erase_if(items, [&](const core::LocalItem& item) {
    if (core::is_ignored_local_name(item.local_path) || changed.contains(item.id) || unfollowed.contains(item.id))
      return true;
    auto sent = renamed.find(item.id);
    return sent != renamed.end() && std::filesystem::path(sent->second).filename() != item.local_path.filename();
  });
  return items;
}

void create_placeholders(platform::CloudFiles& layer, const std::filesystem::path& root,
                         const std::filesystem::path& content, const std::filesystem::path& directory,
                         const std::vector<core::LocalItem>& items, PlaceholderStats& stats) {
  const std::string key = directory_key(root, directory);
  // Examined where the sync reads them: a program that asks its own mount can hang on its own
  // threads once it is killed.
  const auto content_directory = key.empty() ? content : join_relative(content, key);
  std::vector<const core::LocalItem*> entries;
  for (const auto& item : items)
    if (entry_in_directory(key, item)) entries.push_back(&item);
  if (entries.empty()) return;

  std::vector<std::string> names, identities;
  std::vector<bool> cleared;
  for (const auto* entry : entries) {
    names.push_back(entry_name(entry->relative_path));
    identities.push_back(entry->id);
    cleared.push_back(examine_existing_entry(content_directory / names.back(), (directory / names.back()).string()));
  }
  auto infos = fill_placeholder_infos(entries, names, identities);
  add_saturating(stats.attempted, entries.size());

  uint32_t processed = 0;
  const platform::HResult hr = layer.create_placeholders(directory, infos, 0, &processed);
  const size_t n = std::min<size_t>(entries.size(), processed);
  const std::string shown_dir = directory.string();
  if (platform::hresult_failed(hr) && n == 0) {
    stats.batch_failures.push_back("dir='" + shown_dir + "' batch_size=" + std::to_string(entries.size()) +
                                   " entries_processed=" + std::to_string(processed) +
                                   " error='" + platform::hresult_text(hr) + "'");
    add_saturating(stats.failed, entries.size());
  } else {
    if (n < entries.size()) {
      stats.batch_failures.push_back("dir='" + shown_dir + "' stopped after " + std::to_string(n) + " of " +
                                     std::to_string(entries.size()) + " entries error='" + platform::hresult_text(hr) + "'");
      add_saturating(stats.failed, entries.size() - n);
    }
    for (size_t i = 0; i < n; ++i) {
      const platform::HResult result = infos[i].result;
      const uint32_t win32 = static_cast<uint32_t>(result) & 0xFFFF;
      if (result == 0) {
        add_saturating(stats.created, 1);
        if (cleared[i]) stats.remade.push_back(entries[i]);
      } else if (win32 == 80 || win32 == 183) {
        add_saturating(stats.skipped, 1);
      } else {
        add_saturating(stats.failed, 1);
        append_provider_log("ERROR", kTarget, "Placeholder entry failed",
                            "path='" + entries[i]->relative_path + "' error='" + platform::hresult_text(result) + "'");
      }
    }
  }
  for (const auto* entry : entries) {
    if (entry->is_folder)
      create_placeholders(layer, root, content, join_relative(root, entry->relative_path), items, stats);
  }
}

Status refresh_placeholders(const ProviderRuntimeSlot& slot, const SyncRootConnection& connection) {
  auto runtime = slot.get();
  if (!runtime) return Error("CFAPI provider runtime is not initialized");
  auto items = VEL_TRY(list_placeholder_items(*runtime->core));
  if (items.empty()) return ok_status();
  PlaceholderStats stats;
  const auto content = runtime->core->with_state([](const core::CoreState& state) { return state.drive_content_folder; });
  create_placeholders(connection.layer(), connection.root(), content.value_or(connection.root()), connection.root(),
                      items, stats);
  agree_on_remade_entries(*runtime->core, stats.remade);
  append_provider_log("INFO", kTarget, "Materialized placeholders",
                      "attempted=" + std::to_string(stats.attempted) + " created=" + std::to_string(stats.created) +
                          " skipped=" + std::to_string(stats.skipped) + " failed=" + std::to_string(stats.failed) +
                          " batch_failures=" + std::to_string(stats.batch_failures.size()));
  for (const auto& failure : stats.batch_failures) append_provider_log("ERROR", kTarget, "Placeholder batch failed", failure);
  return ok_status();
}

}  // namespace velmora::provider
