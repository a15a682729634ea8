// Drive-folder look-ups on the core: folder creation, the trash and ignore tests, item look-up.
#include "drivers/windows/cfapi-provider/src/provider/drive_folder_access.h"

#include <array>
#include <string>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/file_attributes.h"

namespace velmora::provider {

namespace {

// Answers questions about drive paths and items for the provider. The trash test works on path
// text alone, while the ignore test tries the last name against a list and then reads the entry's
// attributes. Both split paths with `components` and fold only ASCII letters, so other letters
// must match byte for byte. Folder creation and item look-up both start from the core's current
// drive root.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Either slash separates and empty parts vanish, so a leading separator leaves no trace here;
// `is_trash_path` therefore checks it separately.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string current;
  const std::string text = path.string();
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

Result<std::filesystem::path> ensure_local_drive_folder(const core::DesktopCore& core) {
  const auto root = core::local_drive_root(core);
  VEL_CHECK(create_folders(root).context("create local Kossam folder"));
  for (const char* sub : {"Pictures", "Videos", "Files"}) {
    // The first failure ends the loop but not the call: the root already exists and is still
    // returned.
    if (!create_folders(root / "Nembra" / sub).ok()) break;
  }
  return root;
}

bool is_trash_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto root_parts = components(root);
  const auto parts = components(path);
  // Both must be absolute alike: a path without the root's leading separator never lies under it.
  const std::string root_text = root.string(), path_text = path.string();
  const bool root_absolute = !root_text.empty() && (root_text[0] == '/' || root_text[0] == '\\');
  const bool path_absolute = !path_text.empty() && (path_text[0] == '/' || path_text[0] == '\\');
  // A path equal to the root has no component after it, and this test keeps the index below in
  // range.
  if (root_absolute != path_absolute || parts.size() <= root_parts.size()) return false;
  for (size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return false;
  // For root "/k" and path "/k/Trash/a", the component at index 1 is "Trash", which matches. The
  // root's own components were compared exactly, without folding.
  return equal_ascii_folded(parts[root_parts.size()], "trash");
}

bool is_ignored_local_name(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 6> kIgnored = {
      ".ds_store", "thumbs.db", "ehthumbs.db", "desktop.ini", "$recycle.bin", "system volume information"};
  const auto parts = components(path);
  // A name that is not valid UTF-8 skips the list and is judged by its attributes alone.
  if (!parts.empty() && is_valid_utf8(parts.back())) {
    for (auto name : kIgnored)
      if (equal_ascii_folded(parts.back(), name)) return true;
  }
  auto marks = platform::read_file_attributes(path, true);
  // Attributes that cannot be read, as for an entry already gone, count as not ignored.
  return marks.ok() && marks->system;
}

Result<std::optional<core::LocalItem>> local_item_path(const core::DesktopCore& core, std::string_view item_id) {
  return core::read_item(core.database, core::local_drive_root(core), item_id);
}

}  // namespace velmora::provider
