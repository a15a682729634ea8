// The drive folder's layout and path tests.
#include "drive/sync/drive_folder.h"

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
#include "core/src/db/item_paths.h"
#include "core/src/log/error_report_log.h"
#include "platform/file_attributes.h"

namespace velmora::core {

namespace {

// Matched against the whole name without regard to ASCII case: "Thumbs.db" is ignored,
// "thumbs.db.bak" is not.
constexpr std::array<std::string_view, 6> kIgnoredNames = {
    ".ds_store", "thumbs.db", "ehthumbs.db", "desktop.ini", "$recycle.bin", "system volume information"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The path split on both separators, with whether it began with one.
std::pair<bool, std::vector<std::string>> split_components(const std::string& text) {
  std::vector<std::string> parts;
  size_t i = 0;
  // A run of separators counts as one and a trailing one adds no part: "/a//b/" gives true with
  // "a" and "b".
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) parts.emplace_back(text.substr(start, i - start));
  }
  return {!text.empty() && is_separator(text.front()), std::move(parts)};
}

// False for the root itself and for a path outside it, since neither has a first component below
// the root.
bool first_component_is(const std::filesystem::path& path, const std::filesystem::path& root, std::string_view name) {
  auto below = components_below_root(path, root);
  if (!below || below->empty()) return false;
  return equals_ascii_folded(to_lossy_utf8(below->front()), name);
}

Status create_folder_chain(const std::filesystem::path& path) { return create_folders(path); }

// Made once, on first use, and kept for the life of the process. Only the character class category
// is set, and the process's own locale stays untouched. "C" stands in where the system has no
// "C.UTF-8".
locale_t unicode_locale() {
  static locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made ? made : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

}  // namespace

// Folds ASCII letters alone, so "É" and "é" stay different here; unicode_lower is the one that
// folds those.
bool equals_ascii_folded(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// The folder's own key or one below it: for the folder "Docs", "docs" and "docs\a.txt" match and
// "Docs2" does not. The size test comes first, so the character after the prefix is read only when
// there is one.
bool is_top_folder_key(std::string_view key, std::string_view folder) {
  return key.size() >= folder.size() && ascii_iequals(key.substr(0, folder.size()), folder) &&
         (key.size() == folder.size() || key[folder.size()] == '\\');
}

std::optional<NameRefusal> refused_drive_name(std::string_view name, bool at_top, bool is_folder) {
  // This test holds at every depth, while the reserved names below matter only at the top. A name
  // that cleaning would change is refused rather than renamed.
  if (!is_valid_utf8(name) || clean_item_name(name) != name) return NameRefusal::NotHeldElsewhere;
  if (!at_top) return std::nullopt;
  for (std::string_view own : {kTrashFolderName, kRelayFolderName}) {
    // A folder spelled exactly like one of these is the layer's own and passes. A file of that
    // name, or a folder differing from it only in case, is refused.
    if (equals_ascii_folded(name, own) && !(is_folder && name == own)) return NameRefusal::Reserved;
  }
  // Unlike the two names above, no spelling of this one passes for a folder; a file may still
  // carry it.
  if (is_folder && equals_ascii_folded(name, "folders")) return NameRefusal::Reserved;
  return std::nullopt;
}

// Quotes the path so that control characters and ill-formed bytes show as escapes and the text
// stays on one line. Printable characters, non-ASCII ones included, are copied whole.
std::string describe_refused_entry(std::string_view slash_path, NameRefusal why) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < slash_path.size();) {
    auto decoded = decode_utf8_at(slash_path, i);
    const auto byte = static_cast<unsigned char>(slash_path[i]);
    if (decoded && decoded->code_point >= 0x20 && decoded->code_point != 0x7F &&
        !(decoded->code_point >= 0x80 && decoded->code_point <= 0x9F)) {
      out.append(slash_path.substr(i, decoded->length));
      i += decoded->length;
      continue;
    }
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (decoded && decoded->code_point >= 0x80) {
      out += "\\u00";
      out += kHex[decoded->code_point >> 4];
      out += kHex[decoded->code_point & 0xF];
      i += decoded->length;
      continue;
    } else {
      // Left for this branch are the other ASCII controls, 0x7F and bytes that do not decode. One
      // byte is written and skipped, so decoding is tried again at the very next one: 0xFF becomes
      // "\xff".
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
    ++i;
  }
  // Both endings close the quote opened at the start.
  out += why == NameRefusal::Reserved ? "\" (a name Kossam keeps for itself)"
                                       : "\" (other systems cannot hold this name)";
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Pure ASCII needs neither decoding nor the locale.
  if (ascii) return ascii_lowercase(text);
  std::string out;
  out.reserve(text.size());
  std::string valid = to_lossy_utf8(text);
  locale_t locale = unicode_locale();
  for (size_t i = 0; i < valid.size();) {
    // Ill-formed input was replaced above, so every position decodes.
    auto decoded = decode_utf8_at(valid, i);
    // The fallback still moves on by one byte, so the loop ends whatever the decoder answers.
    const char32_t cp = decoded ? decoded->code_point : kReplacementCharacter;
    i += decoded ? decoded->length : 1;
    if (cp == 0x130) {  // the one full mapping that lengthens: capital I with dot above
      out += 'i';
      append_utf8(out, 0x307);
      continue;
    }
    // Maps one code point to one, without looking at its neighbours. The UTF-8 length may still
    // change, so offsets into the input do not hold for the result.
    append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)));
  }
  return out;
}

// Compares text only: nothing is looked up on disk, ".." is not resolved and case counts. Below
// "/home/Drive", the path "/home/Drive/Trash/a" gives "Trash" and "a", while "/home/Drive2/a"
// gives none because whole components are compared. The root itself gives an empty list, which is
// not the same as none.
std::optional<std::vector<std::string>> components_below_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root) {
  auto [path_absolute, parts] = split_components(path.string());
  auto [root_absolute, root_parts] = split_components(root.string());
  if (path_absolute != root_absolute || parts.size() < root_parts.size()) return std::nullopt;
  for (size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  return parts;
}

bool is_trash_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  return first_component_is(path, root, "trash");
}

bool is_relay_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  return first_component_is(path, root, "nembra");
}

bool is_download_temp_name(std::string_view name) {
  // Strictly longer than both together, so something must stand between them and a name in which
  // prefix and suffix would overlap does not match.
  return name.size() > kDownloadTempPrefix.size() + kDownloadTempSuffix.size() && name.starts_with(kDownloadTempPrefix) &&
         name.ends_with(kDownloadTempSuffix);
}

bool is_follow_aside_name(std::string_view name) {
  return name.size() > kDownloadTempPrefix.size() + kFollowAsideSuffix.size() && name.starts_with(kDownloadTempPrefix) &&
         name.ends_with(kFollowAsideSuffix);
}

namespace {

// Does what it can: a folder that cannot be listed or opened is passed over and the rest is still
// swept. Each level keeps its handle open while its children are swept, and the depth limit bounds
// both handles and recursion.
void sweep_temp_files_in(const FolderHandle& folder, int depth) {
  auto entries = folder.list();
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind == FolderEntryKind::File && is_download_temp_name(entry.name)) {
      folder.remove_file_quietly(entry.name);
    } else if (entry.kind == FolderEntryKind::Directory && depth < 256) {
      if (auto sub = folder.open_folder(entry.name)) sweep_temp_files_in(*sub, depth + 1);
    }
  }
}

}  // namespace

void sweep_download_temp_files(const DesktopCore& core) {
  // A root that does not open ends the sweep without an error.
  auto root = FolderHandle::open(local_drive_root(core), true);
  if (root) sweep_temp_files_in(*root, 0);
}

bool is_ignored_item_name(std::string_view name) {
  // Tested on the raw bytes, before the UTF-8 check that guards only the fixed names.
  if (is_download_temp_name(name)) return true;
  if (!name.empty() && is_valid_utf8(name)) {
    for (auto ignored : kIgnoredNames)
      if (equals_ascii_folded(name, ignored)) return true;
  }
  return false;
}

// The name decides first, so the disk is read only for names not ignored already. Attributes that
// cannot be read leave the entry not ignored.
bool is_ignored_local_name(const std::filesystem::path& path) {
  if (is_ignored_item_name(path.filename().string())) return true;
  auto attributes = platform::read_file_attributes(path, true);
  return attributes.ok() && attributes->system;
}

Result<FolderHandle> open_drive_folder_at(const std::filesystem::path& root) {
  // Making and opening the root fail under the same context, so a caller sees one text for both.
  VEL_CHECK(create_folder_chain(root).context("create local Kossam folder"));
  return FolderHandle::open(root, true).context("create local Kossam folder");
}

// The path is copied out of the state and opened afterwards, so no file work runs inside
// with_state. A content folder is only opened, whereas the plain root is created when missing.
Result<FolderHandle> open_local_drive_folder(const DesktopCore& core) {
  auto content = core.with_state([](const CoreState& state) { return state.drive_content_folder; });
  if (content) return FolderHandle::open(*content, true).context("create local Kossam folder");
  return open_drive_folder_at(local_drive_root(core));
}

// Both fields change in one with_state call, so no reader sees a new folder still flagged as lost.
// Passing none is an ordinary end of the mount: neither mounted nor lost afterwards.
void set_drive_content_folder(const DesktopCore& core, std::optional<std::filesystem::path> folder) {
  core.with_state([&](CoreState& state) {
    state.drive_content_folder = std::move(folder);
    state.drive_folder_lost = false;
  });
}

// Differs from setting no folder in that the loss is remembered; set_drive_content_folder clears
// the flag again.
void lose_drive_content_folder(const DesktopCore& core) {
  core.with_state([](CoreState& state) {
    state.drive_content_folder.reset();
    state.drive_folder_lost = true;
  });
}

bool drive_folder_lost(const DesktopCore& core) {
  return core.with_state([](const CoreState& state) { return state.drive_folder_lost; });
}

// Answered from the state alone, without touching the file system, so asking cannot block on the
// mount.
bool drive_folder_mounted(const DesktopCore& core) {
  return core.with_state([](const CoreState& state) { return state.drive_content_folder.has_value(); });
}

Result<FolderHandle> open_relay_folders(const FolderHandle& root) {
  // Read with the index of kRelaySubfolders, so the two lists must keep the same order and length.
  // The relay folder's own failure borrows the first text.
  static const char* const kContexts[] = {"create Nembra Pictures directory", "create Nembra Videos directory",
                                          "create Nembra Files directory"};
  auto relay = root.open_folder(kRelayFolderName, kDriveFolderMode);
  if (!relay) return std::move(relay).error().context(kContexts[0]);
  // The first failure ends the call; folders made before it stay.
  for (size_t i = 0; i < std::size(kRelaySubfolders); ++i)
    VEL_TRY_CTX(relay->open_folder(kRelaySubfolders[i], kDriveFolderMode), kContexts[i]);
  return relay;
}

Result<FolderHandle> open_trash_folder(const FolderHandle& root) {
  return root.open_folder(kTrashFolderName, kDriveFolderMode).context("create Kossam Trash directory");
}

Result<std::filesystem::path> ensure_relay_folders_under(const std::filesystem::path& root) {
  // The root's own failure reads as the first relay folder's, as when the chain was made at once.
  auto opened = open_drive_folder_at(root);
  // Only the last entry of the error chain is carried over, so the relay folder's context replaces
  // the one open_drive_folder_at added.
  if (!opened) return Error(std::move(opened).error().chain().back()).context("create Nembra Pictures directory");
  auto relay = VEL_TRY(open_relay_folders(*opened));
  return relay.path();
}

Result<std::filesystem::path> ensure_relay_folders(const DesktopCore& core) {
  return ensure_relay_folders_under(local_drive_root(core));
}

Result<std::filesystem::path> ensure_trash_dir_under(const std::filesystem::path& root) {
  auto opened = open_drive_folder_at(root);
  // The root's failure reads as the Trash folder's, in the same way as in
  // ensure_relay_folders_under.
  if (!opened) return Error(std::move(opened).error().chain().back()).context("create Kossam Trash directory");
  auto trash = VEL_TRY(open_trash_folder(*opened));
  return trash.path();
}

Result<std::filesystem::path> ensure_trash_dir(const DesktopCore& core) {
  return ensure_trash_dir_under(local_drive_root(core));
}

Result<std::filesystem::path> ensure_local_drive_folder(const DesktopCore& core) {
  const auto root = local_drive_root(core);
  // While a mount serves the folder, it stands; its relay folders are made in the content folder
  // behind it, so a cycle never waits on the mount's own threads (even a stat of the root would).
  if (drive_folder_mounted(core)) {
    if (auto content = open_local_drive_folder(core)) {
      (void)open_relay_folders(*content);
      // Relay folders that could not be made do not fail the call, here or at the end; the root is
      // still returned.
      return root;
    }
  }
  struct stat before {};
  // Must run before open_drive_folder_at, which creates a missing root and would make every root
  // look like an existing one. Among existing folders, mode 0755 is logged, since 0755 & 077 is
  // 055, and 0700 is not.
  const bool existed = ::lstat(root.c_str(), &before) == 0;
  auto opened = VEL_TRY(open_drive_folder_at(root));
  // Made private; one the user opened to others stays as the user wants it, and the log says so.
  if (!existed) {
    (void)::fchmod(opened.fd(), 0700);
  } else if (S_ISDIR(before.st_mode) && (before.st_mode & 077) != 0) {
    (void)append_error_report("INFO", "drive.folder", "The drive folder is open to other users; left as it is",
                              root.string());
  }
  (void)open_relay_folders(opened);
  return root;
}

// Judges a single path segment, not a path: separators are refused along with the empty name and
// the two dot names.
bool is_safe_drive_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the set itself holds a NUL, at which a plain literal would end.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A bare drive letter would name a whole drive where the paths were made.
  if (name.size() == 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

// Turns a stored path, split on backslashes, into one below the root: "docs\a.txt" gives
// root/docs/a.txt. Each segment must pass is_safe_drive_name, so ".." or a "/" inside a segment
// refuses the whole path. The file system is not consulted.
Result<std::filesystem::path> native_item_path(const std::filesystem::path& root, std::string_view relative_path) {
  auto refuse = [&] { return Error("unsafe Kossam item path " + to_lossy_utf8(relative_path)); };
  if (relative_path.empty()) return root;
  if (is_separator(relative_path.front())) return refuse();
  std::filesystem::path out = root;
  size_t start = 0;
  // Equality is let in so that a trailing backslash yields one more, empty segment: "a\" has size
  // 2 and start becomes 2, and that segment is refused.
  while (start <= relative_path.size()) {
    size_t end = relative_path.find('\\', start);
    if (end == std::string_view::npos) end = relative_path.size();
    std::string_view segment = relative_path.substr(start, end - start);
    if (!is_safe_drive_name(segment)) return refuse();
    out /= std::string(segment);
    start = end + 1;
    if (end == relative_path.size()) break;
  }
  return out;
}

// Three outcomes: the open folder, none for a link (refused and logged), or the error of the open
// for anything else, such as a missing folder when no create mode is given.
Result<std::optional<FolderHandle>> open_item_folder(const FolderHandle& folder, std::string_view name,
                                                     std::string_view relative_path,
                                                     std::optional<mode_t> create_mode) {
  auto opened = folder.open_folder(name, create_mode);
  if (opened) return std::optional<FolderHandle>(std::move(*opened));
  struct stat st {};
  // Looked at only after the open has failed, to tell why; the open itself decides whether the
  // folder is used.
  if (folder.stat_entry(name, st) && S_ISLNK(st.st_mode)) {
    log_refused_drive_path("item path", relative_path);
    return std::optional<FolderHandle>();
  }
  return std::move(opened).error();
}

Result<std::optional<LocalItemPlace>> open_local_item_place(const FolderHandle& root, std::string_view relative_path,
                                                            std::optional<mode_t> create_mode) {
  auto native = native_item_path(root.path(), relative_path);
  // An empty path is valid for native_item_path, where it means the root, but here it has no last
  // name to place in a parent, so it is refused too.
  if (!native || relative_path.empty()) {
    log_refused_drive_path("item path", relative_path);
    return std::optional<LocalItemPlace>();
  }
  // native_item_path has checked every segment, so the stored path splits on "\" alone.
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t end = relative_path.find('\\', start);
    names.emplace_back(relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto place = VEL_TRY(open_place_below(root, std::move(names), relative_path, create_mode));
  if (!place) return place;
  // Replaces the path open_place_below put together from its handles with the one checked above.
  place->path = std::move(*native);
  return place;
}

// Opens every folder but the last name's, each from the handle of the one before: for "a", "b",
// "c" the parent is b and the name "c". The last entry is neither opened nor looked up, so it may
// be missing.
Result<std::optional<LocalItemPlace>> open_place_below(const FolderHandle& root, std::vector<std::string> names,
                                                       std::string_view shown, std::optional<mode_t> create_mode) {
  if (names.empty()) return std::optional<LocalItemPlace>();
  LocalItemPlace place;
  place.name = std::move(names.back());
  names.pop_back();
  const FolderHandle* at = &root;
  for (const auto& name : names) {
    // The next folder is opened into its own variable first, because "at" may point to
    // place.parent, which the assignment below replaces.
    auto next = VEL_TRY(open_item_folder(*at, name, shown, create_mode));
    if (!next) return std::optional<LocalItemPlace>();
    place.parent = std::move(*next);
    at = &place.parent;
  }
  // The root's own descriptor again, so the place never borrows the caller's handle.
  if (names.empty()) place.parent = VEL_TRY(root.open_folder("."));
  place.path = place.parent.path() / place.name;
  return std::optional<LocalItemPlace>(std::move(place));
}

// A log that cannot be written is ignored, so a refusal never turns into another failure.
void log_refused_drive_path(std::string_view what, std::string_view text) {
  (void)append_error_report("WARN", "drive.path", std::string("Refused unsafe Kossam ") + std::string(what),
                            to_lossy_utf8(text));
}

Result<std::optional<LocalItem>> local_item_path(const DesktopCore& core, std::string_view id) {
  const auto root = local_drive_root(core);
  auto item = VEL_TRY(read_item(core.database, root, id));
  // None here means that the store has no such item.
  if (!item) return item;
  auto native = native_item_path(root, item->relative_path);
  if (!native) {
    // A refused path is logged and then reads as a missing item, so callers cannot tell the two
    // apart from the result.
    log_refused_drive_path("item path", item->relative_path);
    return std::optional<LocalItem>();
  }
  // Derived from the stored path alone; the entry need not exist on disk.
  item->local_path = std::move(*native);
  return item;
}

}  // namespace velmora::core
