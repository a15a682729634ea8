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

constexpr size_t kMaxKeyLength = 140;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error from_error_code(const std::error_code& ec) { return os_error(ec.value()); }

// Whether the path's attributes can be read (following links); a missing file gives false.
bool attributes_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Names of a folder's entries, read whole before anything in it is removed.
Result<std::vector<fs::path>> list_folder(const fs::path& folder, const char* list_step, const char* entry_step) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return from_error_code(ec).context(list_step);
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return from_error_code(ec).context(entry_step);
    paths.push_back(it->path());
  }
  if (ec) return from_error_code(ec).context(entry_step);
  return paths;
}

// Whether the path is a folder itself, not a link to one (a missing path is not).
bool is_real_folder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One level of the cache's folders, made private when missing; a symbolic link (or anything but a
// folder) in its place is refused, so the cache can never be redirected outside its root.
Status ensure_real_folder(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return Error("refusing a symbolic link in place of the folder " + to_lossy_utf8(path.native()));
  if (!S_ISDIR(st.st_mode)) return Error("not a folder: " + to_lossy_utf8(path.native()));
  return {};
}

}  // namespace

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
  dirs.partials = dirs.root / "partials";
  // The data folder is the core's own; from the cache root down every level is checked.
  Status levels = create_folders(data_dir);
  for (const fs::path& level : {dirs.root, dirs.root / std::string(category), dirs.files}) {
    if (!levels.ok()) break;
    levels = ensure_real_folder(level);
  }
  if (!levels.ok()) return std::move(levels).error().context("create app cache file directory");
  if (auto s = ensure_real_folder(dirs.metadata); !s.ok())
    return std::move(s).error().context("create app cache metadata directory");
  if (auto s = ensure_real_folder(dirs.partials); !s.ok())
    return std::move(s).error().context("create app cache partial directory");
  return dirs;
}

void hide_folder(const fs::path&) {}

uint64_t now_unix_seconds() {
  int64_t now = unix_seconds_now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

std::string normalize_cache_category(std::string_view category) {
  std::string out;
  for (char c : category)
    if (is_ascii_alnum(c) || c == '_' || c == '-') out += ascii_lower(c);
  return out.empty() ? std::string(kDefaultCacheCategory) : out;
}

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
  if (out.size() > kMaxKeyLength) out.resize(kMaxKeyLength);
  return out.empty() ? sha256_hex(key) : out;
}

std::string cached_file_name(std::string_view key, std::string_view extension) {
  extension = trim_unicode_whitespace(extension);
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return std::string(key) + "." + std::string(extension.empty() ? std::string_view("bin") : extension);
}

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
  std::string_view name(url->path);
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

Result<std::optional<CacheMetadata>> read_cache_metadata(const fs::path& path) {
  if (!attributes_readable(path)) return std::optional<CacheMetadata>();
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return std::move(bytes).error().context("read app cache metadata");
  auto record = from_json_text<CacheMetadata>(*bytes);
  if (!record.ok()) return std::move(record).error().context("parse app cache metadata");
  // The extension becomes part of a file name: one that could name another folder is refused.
  if (record->file_extension.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Error("invalid file extension").context("parse app cache metadata");
  return std::optional<CacheMetadata>(std::move(record).value());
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

Status remove_entry_files(const fs::path& files_dir, std::string_view key) {
  if (!attributes_readable(files_dir)) return {};
  auto names = list_folder(files_dir, "read app cache files", "read app cache file entry");
  if (!names.ok()) return std::move(names).error();
  std::string prefix = std::string(key) + ".";
  for (const auto& path : *names)
    if (to_lossy_utf8(path.filename().native()).starts_with(prefix)) remove_quietly(path);
  return {};
}

Status walk_app_cache(const fs::path& root, std::vector<AppCacheEntry>& entries) {
  if (!is_real_folder(root)) return Error("the cache root is not a folder").context("read app cache root");
  auto categories = list_folder(root, "read app cache root", "read app cache category");
  if (!categories.ok()) return std::move(categories).error();
  for (const auto& category : *categories) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(category, ec))) continue;  // links are not categories
    fs::path files = category / "files";
    fs::path metadata = category / "metadata";
    // Links in place of these folders would let the prune delete outside the cache: skipped.
    if (!is_real_folder(files) || !is_real_folder(metadata)) continue;
    auto records = list_folder(metadata, "read app cache metadata dir", "read app cache metadata entry");
    if (!records.ok()) return std::move(records).error();
    for (const auto& metadata_path : *records) {
      // Only records: a half-written replacement (a dot-named temporary file) is not one.
      if (metadata_path.extension() != ".json" || metadata_path.filename().native().starts_with(".")) continue;
      auto record = read_cache_metadata(metadata_path);
      if (!record.ok() || !record->has_value()) continue;
      std::string key = metadata_path.stem().native();
      if (!is_valid_utf8(key)) continue;
      fs::path file = files / cached_file_name(key, (*record)->file_extension);
      if (!file_exists(file)) {
        // Checked again under the entry's lock: a download may have just replaced both.
        std::lock_guard lock(app_cache_entry_lock(metadata_path));
        auto current = read_cache_metadata(metadata_path);
        if (current.ok() && current->has_value() &&
            !file_exists(files / cached_file_name(key, (*current)->file_extension)))
          remove_quietly(metadata_path);
        continue;
      }
      std::error_code size_ec;
      uintmax_t length = fs::file_size(file, size_ec);
      entries.push_back({file, metadata_path, size_ec ? (*record)->size_bytes : static_cast<uint64_t>(length),
                         (*record)->last_access_at});
    }
  }
  return {};
}

std::mutex& app_cache_entry_lock(const fs::path& metadata_path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(metadata_path.native()) % locks.size()];
}

fs::path metadata_path_for(const AppCacheDirs& dirs, std::string_view key) {
  return dirs.metadata / (std::string(key) + ".json");
}

}  // namespace velmora::core
