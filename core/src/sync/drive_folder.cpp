// The drive folder's layout and path tests.
#include "core/src/sync/drive_folder.h"

#include <locale.h>
#include <wctype.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/ascii.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/src/log/error_report_log.h"
#include "platform/file_attributes.h"

namespace velmora::core {

namespace {

// Translates between stored item paths, whose segments are separated by backslashes, and native
// paths under the drive root, and creates the folders expected there. Tests on local paths go
// through components_below_root, which compares split text without touching the disk. In the other
// direction native_item_path builds the path segment by segment, with is_safe_drive_name vetting
// each; safe_local_item_path adds a check for symbolic links, and local_item_path starts from an
// item id in the database. Those two log a refused path and return an empty optional. The only
// state kept is a locale made on first use.
constexpr std::array<std::string_view, 6> kIgnoredNames = {
    ".ds_store", "thumbs.db", "ehthumbs.db", "desktop.ini", "$recycle.bin", "system volume information"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The path split on both separators, with whether it began with one.
std::pair<bool, std::vector<std::string>> split_components(const std::string& text) {
  // Runs of separators and a trailing one yield no empty parts: "/a//b\c/" gives true with a, b
  // and c. The leading separator is reported apart because the parts alone cannot tell "/a" from
  // "a".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) parts.emplace_back(text.substr(start, i - start));
  }
  return {!text.empty() && is_separator(text.front()), std::move(parts)};
}

bool first_component_is(const std::filesystem::path& path, const std::filesystem::path& root, std::string_view name) {
  auto below = components_below_root(path, root);
  // No value means the path lies outside the root, an empty list means it is the root itself;
  // neither has a first component to compare.
  if (!below || below->empty()) return false;
  return equals_ascii_folded(to_lossy_utf8(below->front()), name);
}

Status create_folder_chain(const std::filesystem::path& path) { return create_folders(path); }

locale_t unicode_locale() {
  // Made once, on first use, and kept for the life of the process, so callers must not free it. If
  // C.UTF-8 is unavailable the plain C locale stands in, and letters beyond ASCII may then keep
  // their case.
  static locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made ? made : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// True when a folder between the root and the entry is a symbolic link, through which a move or a
// creation would land outside the drive folder.
bool passes_through_link(const std::filesystem::path& root, const std::filesystem::path& local) {
  std::filesystem::path walked = root;
  auto below = components_below_root(local, root);
  // A path that is not below the root counts as passing through a link, so the caller refuses it.
  if (!below) return true;
  // The bound leaves out the last component: the entry itself may be a link, only the folders
  // leading to it may not.
  for (size_t i = 0; i + 1 < below->size(); ++i) {
    walked /= (*below)[i];
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. A folder that does not exist yet
    // fails the call and is passed over, so paths still to be created are accepted.
    if (::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

bool equals_ascii_folded(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

bool is_top_folder_key(std::string_view key, std::string_view folder) {
  // The character after the prefix must be a backslash, so for folder "trash" the keys "trash" and
  // "trash\a" match but "trash2" does not. The comparison is exact in case; both arguments need
  // the same folding beforehand.
  return key.starts_with(folder) && (key.size() == folder.size() || key[folder.size()] == '\\');
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lowercase(text);
  std::string out;
  out.reserve(text.size());
  std::string valid = to_lossy_utf8(text);
  locale_t locale = unicode_locale();
  for (size_t i = 0; i < valid.size();) {
    // Ill-formed input was replaced above, so every position decodes.
    auto decoded = decode_utf8_at(valid, i);
    const char32_t cp = decoded ? decoded->code_point : kReplacementCharacter;
    i += decoded ? decoded->length : 1;
    if (cp == 0x130) {  // the one full mapping that lengthens: capital I with dot above
      out += 'i';
      append_utf8(out, 0x307);
      continue;
    }
    // Each code point is mapped alone, without regard to its neighbours, and towlower_l can return
    // only one, which is why U+0130 is handled apart.
    append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)));
  }
  return out;
}

std::optional<std::vector<std::string>> components_below_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root) {
  auto [path_absolute, parts] = split_components(path.string());
  auto [root_absolute, root_parts] = split_components(root.string());
  // The size test also keeps parts[i] in range in the loop below.
  if (path_absolute != root_absolute || parts.size() < root_parts.size()) return std::nullopt;
  for (size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return std::nullopt;
  // What remains is relative to the root: "/home/u/drive/a/b.txt" under "/home/u/drive" leaves a
  // and b.txt, while "/home/u/drive2" was rejected since whole components are compared. Nothing is
  // normalised, so a ".." stays as an ordinary component.
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  return parts;
}

bool is_trash_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  // True for the folder itself as well as everything below it, in any ASCII case.
  return first_component_is(path, root, "trash");
}

bool is_relay_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  return first_component_is(path, root, "nembra");
}

bool is_ignored_local_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!name.empty() && is_valid_utf8(name)) {
    for (auto ignored : kIgnoredNames)
      if (equals_ascii_folded(name, ignored)) return true;
  }
  // Reached by names not on the list, including those that are not valid UTF-8. When the
  // attributes cannot be read the entry counts as not ignored.
  auto attributes = platform::read_file_attributes(path, true);
  return attributes.ok() && attributes->system;
}

Result<std::filesystem::path> ensure_relay_folders_under(const std::filesystem::path& root) {
  const auto relay = root / kRelayFolderName;
  static const char* const kContexts[] = {"create Nembra Pictures directory", "create Nembra Videos directory",
                                          "create Nembra Files directory"};
  // kContexts is read with the index of kRelaySubfolders, so the two must keep the same order and
  // length. The first failure ends the loop and leaves the folders already made in place.
  for (size_t i = 0; i < std::size(kRelaySubfolders); ++i)
    VEL_CHECK(create_folder_chain(relay / kRelaySubfolders[i]).context(kContexts[i]));
  return relay;
}

Result<std::filesystem::path> ensure_relay_folders(const DesktopCore& core) {
  return ensure_relay_folders_under(local_drive_root(core));
}

Result<std::filesystem::path> ensure_trash_dir_under(const std::filesystem::path& root) {
  const auto trash = root / kTrashFolderName;
  VEL_CHECK(create_folder_chain(trash).context("create Kossam Trash directory"));
  return trash;
}

Result<std::filesystem::path> ensure_trash_dir(const DesktopCore& core) {
  return ensure_trash_dir_under(local_drive_root(core));
}

Result<std::filesystem::path> ensure_local_drive_folder(const DesktopCore& core) {
  const auto root = local_drive_root(core);
  // Only the root is required: the relay folders are tried after it with their error dropped, so
  // the root is returned even when they cannot be made.
  VEL_CHECK(create_folder_chain(root).context("create local Kossam folder"));
  (void)ensure_relay_folders_under(root);
  return root;
}

bool is_safe_drive_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 takes the NUL into the set; built from the bare literal, the view would
  // end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A bare drive letter would name a whole drive where the paths were made.
  if (name.size() == 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

Result<std::filesystem::path> native_item_path(const std::filesystem::path& root, std::string_view relative_path) {
  auto refuse = [&] { return Error("unsafe Kossam item path " + to_lossy_utf8(relative_path)); };
  // An empty stored path stands for the root itself, which safe_local_item_path then turns away.
  if (relative_path.empty()) return root;
  if (is_separator(relative_path.front())) return refuse();
  std::filesystem::path out = root;
  size_t start = 0;
  // The bound includes the size so that a trailing backslash yields a last, empty segment: "a\" is
  // refused, while "docs\a.txt" becomes docs/a.txt under the root.
  while (start <= relative_path.size()) {
    size_t end = relative_path.find('\\', start);
    if (end == std::string_view::npos) end = relative_path.size();
    std::string_view segment = relative_path.substr(start, end - start);
    // Must come before the append: a ".." segment would climb out of the root, and operator/= with
    // an absolute operand would discard the root altogether.
    if (!is_safe_drive_name(segment)) return refuse();
    out /= std::string(segment);
    start = end + 1;
    if (end == relative_path.size()) break;
  }
  return out;
}

// The stored path as a native path, or none (logged) when it could reach outside the root.
std::optional<std::filesystem::path> safe_local_item_path(const std::filesystem::path& root,
                                                        std::string_view relative_path) {
  auto native = native_item_path(root, relative_path);
  // The order matters, since native may be dereferenced only once it is known to hold a path.
  if (!native || *native == root || passes_through_link(root, *native)) {
    log_refused_drive_path("item path", relative_path);
    return std::nullopt;
  }
  return std::move(*native);
}


void log_refused_drive_path(std::string_view what, std::string_view text) {
  (void)append_error_report("WARN", "drive.path", std::string("Refused unsafe Kossam ") + std::string(what),
                            to_lossy_utf8(text));
}

Result<std::optional<LocalItem>> local_item_path(const DesktopCore& core, std::string_view id) {
  const auto root = local_drive_root(core);
  auto item = VEL_TRY(read_item(core.database, root, id));
  // An unknown id is a success with an empty optional, not an error.
  if (!item) return item;
  auto native = native_item_path(root, item->relative_path);
  if (!native) {
    log_refused_drive_path("item path", item->relative_path);
    // A refused path gives the caller the same empty result as an unknown id; only the log entry
    // tells them apart.
    return std::optional<LocalItem>();
  }
  item->local_path = std::move(*native);
  return item;
}

}  // namespace velmora::core
