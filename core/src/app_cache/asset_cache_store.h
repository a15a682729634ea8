// The on-disk web asset cache the front end loads remote images from: its folder layout below the
// core's data folder, how an entry's category, key and file name are derived, the metadata record
// beside each cached file, and the walk that lists every entry for pruning. Every folder from the
// cache root down is held open and reached from its parent without following a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "base/result.h"

namespace velmora::core {

// The cache root inside the data folder; the window shell's asset protocol admits only files below it.
inline constexpr const char* kAppCacheFolderName = ".velmora-app-cache";
inline constexpr const char* kDefaultCacheCategory = "avatars";

// The folders one call works with: the category's "files" and "metadata", and the shared "partials",
// held open; the paths are for replies and texts, everything is done through the open folders.
struct AppCacheDirs {
  std::filesystem::path root;
  std::filesystem::path files;
  std::filesystem::path metadata;
  std::filesystem::path partials;
  FolderHandle files_dir;
  FolderHandle metadata_dir;
  FolderHandle partials_dir;
};

// The record kept as "<key>.json" in the category's metadata folder; times are Unix seconds.
struct CacheMetadata {
  std::string source_url;      // the normalised URL the bytes came from, without user name and password
  std::string source_version;  // the caller's trimmed version label, or empty
  std::string content_type;    // the reply's Content-Type as received, or empty
  std::string file_extension;  // without a dot
  uint64_t size_bytes = 0;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  uint64_t last_access_at = 0;

  bool operator==(const CacheMetadata&) const = default;
};
JsonRecordSchema describe_json(const CacheMetadata*);

// One complete entry found by the walk.
struct AppCacheEntry {
  std::string category;   // the category folder's name below the root
  std::string file_name;  // in the category's "files"
  std::string metadata_name;  // in the category's "metadata"
  std::filesystem::path file_path;
  std::filesystem::path metadata_path;
  uint64_t size_bytes = 0;  // the file's current length (the record's size when unreadable)
  uint64_t last_access_at = 0;
};

std::filesystem::path app_cache_root(const std::filesystem::path& data_dir);

// Creates the category's files and metadata folders and the partials folder, with their parents
// (0700). From the cache root down, a symbolic link where a folder must be is refused.
// Errors: "create app cache file directory", "create app cache metadata directory",
// "create app cache partial directory". `category` must already be normalised.
Result<AppCacheDirs> app_cache_dirs(const std::filesystem::path& data_dir, std::string_view category);

// The cache root, opened without following a link in its place. Errors: "read app cache root"
// (also when the root is a link or not a folder).
Result<FolderHandle> open_app_cache_root(const std::filesystem::path& root);

// Hides the cache root from file browsers. A dot-named folder is hidden already here, so there is
// nothing to do; kept so callers read as the cache's life does.
void hide_folder(const std::filesystem::path& path);

// Whole Unix seconds of the clock; 0 when it stands before 1970.
uint64_t now_unix_seconds();

// ASCII letters, digits, "_" and "-" kept and lower-cased, everything else dropped; "avatars" when
// nothing is left.
std::string normalize_cache_category(std::string_view category);

// Lower-cased ASCII letters, digits and "_" in runs joined by single "-", cut to 140 characters;
// the SHA-256 of the unchanged text when nothing is left.
std::string normalize_cache_key(std::string_view key);

// "<key>.<extension>", the extension trimmed of white space and leading dots, "bin" when empty.
std::string cached_file_name(std::string_view key, std::string_view extension);

// "webp", "png", "jpg" or "gif" from the content type; else a known image extension of the URL's
// last path segment ("jpeg" stays "jpeg"); else "bin".
std::string extension_for_content_type(std::string_view normalized_url, std::string_view content_type);

// The cache itself uses the forms on an open folder; the forms on a path take the path as given.
// None when the file's attributes cannot be read (it does not exist). Errors: "read app cache
// metadata", "parse app cache metadata" (also for a file extension that would name a path).
Result<std::optional<CacheMetadata>> read_cache_metadata(const std::filesystem::path& path);
Result<std::optional<CacheMetadata>> read_cache_metadata(const FolderHandle& folder, std::string_view name);

// The file's bytes: pretty JSON, two-space indent, members in the record's order, no final newline.
std::string cache_metadata_text(const CacheMetadata& metadata);

// Replaces the file so a reader sees the old record or the new one, never a part. Error: "write
// app cache metadata".
Status write_cache_metadata(const std::filesystem::path& path, const CacheMetadata& metadata);
Status write_cache_metadata(const FolderHandle& folder, std::string_view name, const CacheMetadata& metadata);

// Removes every file in `files_dir` named "<key>." followed by anything; failed removals are
// ignored, folders are left. A missing folder is fine; a link in its place is never followed.
// Errors: "read app cache files", "read app cache file entry".
Status remove_entry_files(const std::filesystem::path& files_dir, std::string_view key);
Status remove_entry_files(const FolderHandle& files_dir, std::string_view key);

// Appends every complete entry of every category below `root`. A record whose file is gone is
// removed; unreadable records are skipped and left; categories, file and record folders that are
// symbolic links are skipped. Errors: "read app cache root" (also when the root is a link), "read app cache
// category", "read app cache metadata dir", "read app cache metadata entry".
Status walk_app_cache(const std::filesystem::path& root, std::vector<AppCacheEntry>& entries);
Status walk_app_cache(const FolderHandle& root, std::vector<AppCacheEntry>& entries);

// Removes one listed entry below the open root, file first, unless a resolve replaced or refreshed
// it since the walk (or a folder on the way is no longer a folder). False when it was left.
bool remove_app_cache_entry(const FolderHandle& root, const AppCacheEntry& entry);

// Removes what killed atomic writes left in every category's metadata folder; a missing cache
// is fine, and links are never followed into.
void remove_app_cache_leftovers(const std::filesystem::path& data_dir);

// Serialises changes to one entry's file and record (across threads of this process): hold it
// while checking a record against its file and while replacing or removing them. Never held across
// a download.
std::mutex& app_cache_entry_lock(const std::filesystem::path& metadata_path);

// The entry's metadata file: "<key>.json" in the category's metadata folder.
std::filesystem::path metadata_path_for(const AppCacheDirs& dirs, std::string_view key);

}  // namespace velmora::core
