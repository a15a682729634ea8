// Storage layer of the web asset cache: folders, names, metadata records and the walk. Every name
// below the root is built from normalised parts, so no request can reach outside it.
#include "core/src/app_cache/asset_cache_store.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <system_error>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/src/backend/request_targets.h"
#include "core/src/app_cache/asset_url.h"
#include "core/src/digest/sha256.h"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {

// Turns a request's category and key into names without separators, opens the folders for them,
// and reads, writes, lists and removes the cached file and JSON record that make up an entry. The
// key ties the two together: the record is named after it, and the extension kept in the record
// completes the name of the cached file. The walk notes each entry's access time, and removal
// compares it again under the entry's lock, so an entry touched in between survives. The functions
// that write records take no lock themselves; that is left to their caller.
constexpr size_t kMaxKeyLength = 140;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kRecordSuffix = ".json";

// Whether the path is a folder itself, not a link to one (a missing path is not).
bool is_real_folder(const fs::path& path) {
  // lstat reports a link as a link, so a link to a folder fails the S_ISDIR test; stat would
  // follow it and accept it.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the outcome of the read, failed or not, so that both read_cache_metadata forms give the
// same error texts. A missing file is sorted out before this point, so success here carries a
// record.
Result<std::optional<CacheMetadata>> parse_cache_metadata(Result<std::string> bytes) {
  if (!bytes.ok()) return std::move(bytes).error().context("read app cache metadata");
  auto record = from_json_text<CacheMetadata>(*bytes);
  if (!record.ok()) return std::move(record).error().context("parse app cache metadata");
  // The extension becomes part of a file name: one that could name another folder is refused.
  if (record->file_extension.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Error("invalid file extension").context("parse app cache metadata");
  return std::optional<CacheMetadata>(std::move(record).value());
}

// The current length of a regular file (following a link, as the reply's path will); none otherwise.
std::optional<uint64_t> file_length(const FolderHandle& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Walks one category below the open root: its files and metadata folders must be folders themselves.
Status walk_category(const FolderHandle& root, const std::string& name, std::vector<AppCacheEntry>& entries) {
  auto category = root.open_folder(name);
  if (!category.ok()) return {};  // swapped for a link or gone since the listing
  // Links in place of these folders would let the prune delete outside the cache: skipped.
  auto files = category->open_folder("files");
  auto metadata = category->open_folder("metadata");
  if (!files.ok() || !metadata.ok()) return {};
  auto records = metadata->list();
  // A metadata folder that opens but cannot be listed ends the whole walk with an error, while one
  // that would not open was passed over just above.
  if (!records.ok()) return std::move(records).error().context("read app cache metadata dir");
  for (const FolderEntry& record_entry : *records) {
    const std::string& record_name = record_entry.name;
    // Only records: a half-written replacement (a dot-named temporary file) is not one.
    if (!record_name.ends_with(kRecordSuffix) || record_name.starts_with(".")) continue;
    auto record = read_cache_metadata(*metadata, record_name);
    if (!record.ok() || !record->has_value()) continue;
    // Cuts off the suffix to get the key back: "logo-1.json" gives "logo-1".
    std::string key = record_name.substr(0, record_name.size() - kRecordSuffix.size());
    if (!is_valid_utf8(key)) continue;
    std::string file_name = cached_file_name(key, (*record)->file_extension);
    fs::path metadata_path = metadata->path() / record_name;
    if (!files->exists(file_name)) {
      // Checked again under the entry's lock: a download may have just replaced both.
      std::lock_guard lock(app_cache_entry_lock(metadata_path));
      // The record is read anew because its extension may have changed: if a download replaced
      // "logo.png" with "logo.webp", testing the old name would delete a good record.
      auto current = read_cache_metadata(*metadata, record_name);
      if (current.ok() && current->has_value() && !files->exists(cached_file_name(key, (*current)->file_extension)))
        metadata->remove_file_quietly(record_name);
      continue;
    }
    // When the length cannot be read, or the name is not a regular file, the recorded size stands
    // in, so the entry still counts towards the total.
    uint64_t length = file_length(*files, file_name).value_or((*record)->size_bytes);
    entries.push_back({name, file_name, record_name, files->path() / file_name, metadata_path, length,
                       (*record)->last_access_at});
  }
  return {};
}

}  // namespace

// These names are used for reading, while cache_metadata_text lists its own for writing. Change
// both together, or new records will no longer match what is read.
JsonRecordSchema describe_json(const CacheMetadata*) {
  return json_record<CacheMetadata>(
      "CacheMetadata", json_field("sourceUrl", &CacheMetadata::source_url),
      json_field("sourceVersion", &CacheMetadata::source_version),
      json_field("contentType", &CacheMetadata::content_type),
      json_field("fileExtension", &CacheMetadata::file_extension), json_field("sizeBytes", &CacheMetadata::size_bytes),
      json_field("createdAt", &CacheMetadata::created_at), json_field("updatedAt", &CacheMetadata::updated_at),
      json_field("lastAccessAt", &CacheMetadata::last_access_at));
}

fs::path app_cache_root(const fs::path& data_dir) { return data_dir / kAppCacheFolderName; }

Result<AppCacheDirs> app_cache_dirs(const fs::path& data_dir, std::string_view category) {
  AppCacheDirs dirs;
  dirs.root = app_cache_root(data_dir);
  dirs.files = dirs.root / std::string(category) / "files";
  dirs.metadata = dirs.root / std::string(category) / "metadata";
  // Lies beside the categories, so the walk meets it as well and passes it by when it has no
  // "files" and "metadata" folders inside.
  dirs.partials = dirs.root / "partials";
  // The data folder is the core's own; from the cache root down every level is opened from its
  // parent without following a link, and everything later goes through the open folders.
  FolderHandle root;
  FolderHandle category_dir;
  // The early returns of VEL_CHECK and VEL_TRY leave only this lambda, which lets one error text
  // cover whichever of its steps failed.
  Status levels = [&]() -> Status {
    VEL_CHECK(create_folders(data_dir));
    FolderHandle data = VEL_TRY(FolderHandle::open(data_dir, true));
    root = VEL_TRY(data.open_folder(kAppCacheFolderName, 0700));
    category_dir = VEL_TRY(root.open_folder(category, 0700));
    dirs.files_dir = VEL_TRY(category_dir.open_folder("files", 0700));
    return {};
  }();
  if (!levels.ok()) return std::move(levels).error().context("create app cache file directory");
  auto metadata = category_dir.open_folder("metadata", 0700);
  if (!metadata.ok()) return std::move(metadata).error().context("create app cache metadata directory");
  dirs.metadata_dir = std::move(metadata).value();
  auto partials = root.open_folder("partials", 0700);
  if (!partials.ok()) return std::move(partials).error().context("create app cache partial directory");
  dirs.partials_dir = std::move(partials).value();
  return dirs;
}

// A missing root is an error here too, since lstat fails on it; a caller that accepts having no
// cache must test for that first.
Result<FolderHandle> open_app_cache_root(const fs::path& root) {
  if (!is_real_folder(root)) return Error("the cache root is not a folder").context("read app cache root");
  return FolderHandle::open(root).context("read app cache root");
}

void hide_folder(const fs::path&) {}

uint64_t now_unix_seconds() {
  int64_t now = unix_seconds_now();
  // Cast without this check, a negative time would wrap to a huge number and make an entry look
  // more recent than any real access.
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// Dots and slashes are dropped, so the result can be neither ".." nor a path: "My Icons/../v2"
// becomes "myiconsv2". Different spellings can meet in one category, as "A.B" and "ab" do.
std::string normalize_cache_category(std::string_view category) {
  std::string out;
  for (char c : category)
    if (is_ascii_alnum(c) || c == '_' || c == '-') out += ascii_lower(c);
  return out.empty() ? std::string(kDefaultCacheCategory) : out;
}

// A dash is held back until another kept character follows, so runs of other characters give one
// dash and none leads: "User 42 / Photo.PNG" becomes "user-42-photo-png". A dash in the input
// counts as a separator like the rest, and so does each byte of a non-ASCII character.
std::string normalize_cache_key(std::string_view key) {
  std::string out;
  bool pending_dash = false;
  for (char c : key) {
    if (is_ascii_alnum(c) || c == '_') {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += ascii_lower(c);
    } else {
      pending_dash = true;
    }
  }
  // Only single-byte ASCII characters are left by now, so the cut cannot split one, though it may
  // leave a dash at the end.
  if (out.size() > kMaxKeyLength) out.resize(kMaxKeyLength);
  // Hashing the original text keeps apart keys that would otherwise all end up empty, such as two
  // names written wholly in non-Latin letters.
  return out.empty() ? sha256_hex(key) : out;
}

std::string cached_file_name(std::string_view key, std::string_view extension) {
  extension = trim_unicode_whitespace(extension);
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // The case of the extension is kept: " .PNG" with key "a" gives "a.PNG", while "..." gives
  // "a.bin".
  return std::string(key) + "." + std::string(extension.empty() ? std::string_view("bin") : extension);
}

// The content type wins over the URL: "image/jpeg" for a path ending in ".png" gives "jpg". It is
// searched for as a substring, so parameters after the type do no harm.
std::string extension_for_content_type(std::string_view normalized_url, std::string_view content_type) {
  std::string type(content_type);
  for (char& c : type) c = ascii_lower(c);
  auto has = [&](std::string_view needle) { return type.find(needle) != std::string::npos; };
  if (has("image/webp")) return "webp";
  if (has("image/png")) return "png";
  if (has("image/jpeg") || has("image/jpg")) return "jpg";
  if (has("image/gif")) return "gif";

  auto url = parse_web_url(normalized_url);
  if (!url.ok()) return "bin";
  // Only the path is examined, so a query cannot affect the result: "/img/Photo.JPG?w=80" gives
  // "jpg".
  std::string_view name(url->path);
  // Without a slash rfind returns npos, and adding 1 wraps it to 0, which leaves the name whole.
  name.remove_prefix(name.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return "bin";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = ascii_lower(c);
  for (const char* known : {"png", "jpg", "gif", "webp", "jpeg"})
    if (extension == known) return extension;
  return "bin";
}

// Callers have three outcomes to tell apart: an error, success without a record, and success with
// one.
Result<std::optional<CacheMetadata>> read_cache_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<CacheMetadata>();
  return parse_cache_metadata(read_file_bytes(path));
}

Result<std::optional<CacheMetadata>> read_cache_metadata(const FolderHandle& folder, std::string_view name) {
  if (!folder.exists(name)) return std::optional<CacheMetadata>();
  return parse_cache_metadata(folder.read_file(name));
}

std::string cache_metadata_text(const CacheMetadata& m) {
  JsonObjectWriter writer(JsonObjectWriter::Layout::pretty);
  writer.field("sourceUrl", m.source_url)
      .field("sourceVersion", m.source_version)
      .field("contentType", m.content_type)
      .field("fileExtension", m.file_extension)
      .field("sizeBytes", m.size_bytes)
      .field("createdAt", m.created_at)
      .field("updatedAt", m.updated_at)
      .field("lastAccessAt", m.last_access_at);
  return writer.str();
}

Status write_cache_metadata(const fs::path& path, const CacheMetadata& metadata) {
  return write_file_atomic(path, cache_metadata_text(metadata)).context("write app cache metadata");
}

Status write_cache_metadata(const FolderHandle& folder, std::string_view name, const CacheMetadata& metadata) {
  return folder.write_file_atomic(name, cache_metadata_text(metadata)).context("write app cache metadata");
}

Status remove_entry_files(const fs::path& files_dir, std::string_view key) {
  struct stat st {};
  // lstat also finds a dangling link, which therefore goes on to the open instead of passing for a
  // missing folder.
  if (::lstat(files_dir.c_str(), &st) != 0) return {};
  auto folder = FolderHandle::open(files_dir);
  if (!folder.ok()) return std::move(folder).error().context("read app cache files");
  return remove_entry_files(*folder, key);
}

Status remove_entry_files(const FolderHandle& files_dir, std::string_view key) {
  auto names = files_dir.list();
  if (!names.ok()) return std::move(names).error().context("read app cache files");
  // The dot ends the key, so "logo" matches "logo.png" and "logo.webp" but not "logo-2.png".
  // Normalised keys contain no dot, so the prefix cannot reach into another entry.
  std::string prefix = std::string(key) + ".";
  for (const FolderEntry& entry : *names)
    if (entry.kind != FolderEntryKind::Directory && to_lossy_utf8(entry.name).starts_with(prefix))
      files_dir.remove_file_quietly(entry.name);
  return {};
}

Status walk_app_cache(const fs::path& root, std::vector<AppCacheEntry>& entries) {
  FolderHandle opened = VEL_TRY(open_app_cache_root(root));
  return walk_app_cache(opened, entries);
}

// Entries are appended without clearing the vector, and after an error it still holds those found
// before it.
Status walk_app_cache(const FolderHandle& root, std::vector<AppCacheEntry>& entries) {
  auto categories = root.list();
  if (!categories.ok()) return std::move(categories).error().context("read app cache category");
  for (const FolderEntry& category : *categories) {
    if (category.kind != FolderEntryKind::Directory) continue;  // links are not categories
    VEL_CHECK(walk_category(root, category.name, entries));
  }
  return {};
}

bool remove_app_cache_entry(const FolderHandle& root, const AppCacheEntry& entry) {
  auto category = root.open_folder(entry.category);
  if (!category.ok()) return false;
  auto files = category->open_folder("files");
  auto metadata = category->open_folder("metadata");
  if (!files.ok() || !metadata.ok()) return false;
  std::lock_guard lock(app_cache_entry_lock(entry.metadata_path));
  auto record = read_cache_metadata(*metadata, entry.metadata_name);
  // An entry listed with access time 1000 and since refreshed to 1060 is left alone. A missing or
  // unreadable record does not stop the removal.
  if (record.ok() && record->has_value() && (*record)->last_access_at != entry.last_access_at) return false;
  // If the work stops between these two removals, a record without a file remains, which the next
  // walk clears; the reverse order would leave a file that no walk lists.
  files->remove_file_quietly(entry.file_name);
  metadata->remove_file_quietly(entry.metadata_name);
  // True means removal was attempted: the quiet removals do not report a failure.
  return true;
}

// Works as far as it can: a folder that cannot be opened or listed is passed over, and the caller
// hears of no error.
void remove_app_cache_leftovers(const fs::path& data_dir) {
  fs::path root_path = app_cache_root(data_dir);
  if (!is_real_folder(root_path)) return;
  auto root = FolderHandle::open(root_path);
  if (!root.ok()) return;
  auto categories = root->list();
  if (!categories.ok()) return;
  for (const FolderEntry& entry : *categories) {
    if (entry.kind != FolderEntryKind::Directory) continue;
    auto category = root->open_folder(entry.name);
    if (!category.ok()) continue;
    if (auto metadata = category->open_folder("metadata"); metadata.ok())
      (void)remove_atomic_write_leftovers_in(*metadata);
  }
}

// Entries share 64 mutexes by the hash of their path, so two different entries can get the same
// one. A thread holding one entry's lock must not take a second, or it may block on itself.
std::mutex& app_cache_entry_lock(const fs::path& metadata_path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(metadata_path.native()) % locks.size()];
}

// The text of this path picks the entry's lock, so the same record reached by another spelling
// could get a different mutex.
fs::path metadata_path_for(const AppCacheDirs& dirs, std::string_view key) {
  return dirs.metadata / (std::string(key) + ".json");
}

}  // namespace velmora::core
