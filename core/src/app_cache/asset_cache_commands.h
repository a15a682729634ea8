// The web asset cache's commands: resolve (a local copy, downloaded when none is valid), look up
// (a local copy only when one is there) and prune (30 days unused, then a 5 GiB ceiling).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "core/src/bridge/command_records.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// An entry unused for longer than this is stale.
inline constexpr uint64_t kAppCacheStaleSeconds = 2592000;
// The most bytes of cached files the cache keeps.
inline constexpr uint64_t kAppCacheMaxBytes = 5368709120;

// Bounds of one download; a download that breaks them leaves nothing behind.
struct AssetDownloadLimits {
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);  // no byte for this long stops it
  uint64_t max_body_bytes = 512ull * 1024 * 1024;
  // Loopback, link-local and private addresses are refused (on the address connected, redirects
  // included) unless this is set, as it is when the backend itself lives there.
  bool private_addresses_allowed = false;
};

// Whether the backend origin's host is a loopback, link-local or private address (or "localhost").
bool backend_origin_is_private(std::string_view base_url);

// The reply of a found or downloaded asset.
struct CachedAssetResult {
  std::string local_path;  // the cached file, as text
  bool cache_hit = false;  // false right after a download
  uint64_t size_bytes = 0;

  bool operator==(const CachedAssetResult&) const = default;
};

// {"localPath": ..., "cacheHit": ..., "sizeBytes": ...} as compact JSON, in that order.
std::string write_cached_asset_result(const CachedAssetResult& result);

// Command bodies, on the core's data folder and bare HTTP client.
Result<CachedAssetResult> resolve_cached_asset(const DesktopCore& core, const CachedAssetRequest& request);
Result<std::optional<CachedAssetResult>> get_cached_asset(const DesktopCore& core,
                                                          const CachedAssetLookupRequest& request);
Status cleanup_app_cache(const DesktopCore& core);

// A valid local copy of the URL's asset, downloaded into a partial file and promoted when there
// is none. Errors, outermost first: the URL check's texts, the folder steps, "read app cache
// files", "download cached app asset: <cause>", "cached app asset returned an error", "read cached app
// asset" (also past the size limit or idle time), "create partial app cache file", "write partial
// app cache file", "promote app cache file", "write app cache metadata". A failed download leaves
// neither file nor record for the entry.
Result<CachedAssetResult> resolve_cached_asset(const std::filesystem::path& data_dir, const HttpClient& http,
                                               const CachedAssetRequest& request,
                                               const AssetDownloadLimits& limits = {});

// The entry's copy when its record carries the same version label and its file is there; none
// otherwise (a record whose file is gone is removed). A hit refreshes the record's last access.
// Errors: the folder steps, "read app cache metadata", "parse app cache metadata", "write app
// cache metadata".
Result<std::optional<CachedAssetResult>> lookup_cached_asset(const std::filesystem::path& data_dir,
                                                             const std::optional<std::string>& category,
                                                             std::string_view cache_key,
                                                             const std::optional<std::string>& source_version);

// Removes stale entries, then the least recently used ones while the cache holds more than
// kAppCacheMaxBytes. Partial files, files without a record and unreadable records stay. A missing
// cache root is success and creates nothing. Errors: the walk's texts.
Status prune_app_cache(const std::filesystem::path& data_dir);

}  // namespace velmora::core
