// Resolve, look-up and prune of the web asset cache. Downloads stream into a partial file of their
// own and are promoted under the entry's lock, so concurrent resolves of one entry leave one
// complete file with its matching record; the lock is never held while the network is awaited.
#include "core/src/app_cache/asset_cache_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/src/backend/request_targets.h"
#include "core/src/app_cache/asset_cache_store.h"
#include "core/src/app_cache/asset_url.h"
#include "core/src/digest/sha256.h"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {

// Serves web assets from an on-disk cache in which an entry is a content file plus a metadata
// record, tied together by category and key. A resolve prunes, looks for a matching record and
// file under the entry's lock, and on a miss downloads without the lock, then takes it again to
// swap in the file and write the record. Lookup uses the same lock and key rules but never
// downloads. Failure paths drop a record whose file is gone, and hits refresh the access time by
// which pruning picks its victims.
std::string path_text(const fs::path& path) { return to_lossy_utf8(path.native()); }

// Makes an absent value and a blank one equal, so both mean "no version" or "no key" to the
// callers.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_unicode_whitespace(*text)) : std::string();
}

// The header as received when it is visible ASCII and tabs only; otherwise empty.
std::string usable_content_type(const HttpHeaders& headers) {
  auto value = headers.find("content-type");
  if (!value) return {};
  bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
  return visible ? std::string(*value) : std::string();
}

Error too_large(uint64_t limit) {
  return Error("asset is larger than " + std::to_string(limit) + " bytes").context("read cached app asset");
}

// The command's reply carries only the outermost text, so the cause goes into it.
Error download_failure(const Error& cause) { return Error("download cached app asset: " + cause.full()); }

// A finished download waiting in its partial file, in the partials folder.
struct Download {
  std::string partial;
  std::string content_type;
  std::string extension;
  uint64_t bytes = 0;
};

// GETs the URL into a partial file named for this download alone. On failure nothing remains.
Result<Download> download_to_partial(const HttpClient& http, const std::string& url, const AppCacheDirs& dirs,
                                     const std::string& key, const AssetDownloadLimits& limits) {
  Download download;
  int fd = -1;
  bool head_seen = false;
  // Set through fail() by the sink callbacks; it keeps the error handling after the stream from
  // wrapping their messages a second time.
  bool sink_failed = false;  // the error came from a step of ours and already names it
  auto fail = [&sink_failed](Error error) -> Status {
    sink_failed = true;
    return error;
  };

  HttpBodySink sink;
  sink.on_head = [&](const HttpResponseHead& head) -> Status {
    head_seen = true;
    if (head.status >= 400 && head.status <= 599)
      return fail(error_for_status(head.status, head.url).error().context("cached app asset returned an error"));
    // Refuses an oversized body before a file is created. A number too big for 64 bits counts as
    // too large, while a header that does not start with a number is ignored and left to the
    // running count in on_data.
    if (auto length = head.headers.find("content-length")) {
      uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > limits.max_body_bytes))
        return fail(too_large(limits.max_body_bytes));
    }
    download.content_type = usable_content_type(head.headers);
    download.extension = extension_for_content_type(url, download.content_type);
    // The UUID keeps concurrent downloads of one key apart. With key "logo" and extension "png"
    // the name is "logo.png.<uuid>.partial".
    std::string partial = key + "." + download.extension + "." + new_uuid_v4() + ".partial";
    auto created = dirs.partials_dir.create_file(partial, 0600);
    if (!created.ok()) return fail(std::move(created).error().context("create partial app cache file"));
    fd = *created;
    // Set only once the file exists, so a non-empty name tells the code after the stream that
    // there is a file to remove or promote.
    download.partial = std::move(partial);
    return {};
  };
  sink.on_data = [&](std::string_view data) -> Status {
    // Counts the bytes that really arrive, which covers a missing or understated Content-Length.
    // With a limit of 100 and 90 bytes written, a chunk of 10 is accepted and one of 11 fails
    // before it is written.
    if (download.bytes + data.size() > limits.max_body_bytes) return fail(too_large(limits.max_body_bytes));
    if (auto written = write_all(fd, data); !written.ok())
      return fail(std::move(written).error().context("write partial app cache file"));
    download.bytes += data.size();
    return {};
  };

  HttpRequest request;
  request.url = url;
  // The test is made on the socket address being connected to, not on the URL's text, so a public
  // host name that resolves to a private address is refused as well.
  if (!limits.private_addresses_allowed)
    request.may_connect = [](const sockaddr& address) { return !is_private_network_address(address); };
  HttpStreamLimits stream_limits;
  stream_limits.idle_timeout = limits.idle_timeout;
  auto streamed = http.stream(request, sink, stream_limits);

  if (fd >= 0) {
    if (streamed.ok()) ::fsync(fd);  // best effort: the rename is what makes the file appear
    ::close(fd);
  }
  if (!streamed.ok()) {
    if (!download.partial.empty()) dirs.partials_dir.remove_file_quietly(download.partial);
    // Three cases, in this order: a callback's error goes out as it is, a break after the head is
    // a read failure, and anything earlier is a failure to download at all.
    if (sink_failed) return std::move(streamed).error();
    if (head_seen) return std::move(streamed).error().context("read cached app asset");
    return download_failure(streamed.error());
  }
  // A stream can succeed without on_head having run; there is then no file to promote.
  if (download.partial.empty()) return download_failure(Error("no reply received"));
  return download;
}

// Removes the entry's record when it names a file that is not there. The entry's lock is held.
void drop_record_without_file(const AppCacheDirs& dirs, const std::string& key, const std::string& record_name) {
  auto record = read_cache_metadata(dirs.metadata_dir, record_name);
  // A record that cannot be read is removed without a look at the files, as it can no longer say
  // which file it belongs to.
  if (!record.ok()) {
    dirs.metadata_dir.remove_file_quietly(record_name);
    return;
  }
  if (record->has_value() && !dirs.files_dir.exists(cached_file_name(key, (*record)->file_extension)))
    dirs.metadata_dir.remove_file_quietly(record_name);
}

}  // namespace

// Works on the text of the URL without resolving names: apart from localhost and its subdomains, a
// host name counts as not private, and so does a URL that does not parse.
bool backend_origin_is_private(std::string_view base_url) {
  auto url = parse_web_url(base_url);
  if (!url.ok()) return false;
  // The host of the normal form: after "scheme://" and any credentials, before the port and path.
  std::string_view rest(url->href);
  rest.remove_prefix(std::min(rest.size(), url->scheme.size() + 3));
  // Must come before the search for '@', or one in the path or query would be taken for the end of
  // the credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  // An IPv6 host holds colons itself, so it ends at the bracket and not at the first colon:
  // "[::1]:8080" gives "::1".
  if (rest.starts_with('[')) {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1)
    return is_private_network_address(reinterpret_cast<const sockaddr&>(v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
    return is_private_network_address(reinterpret_cast<const sockaddr&>(v6));
  return false;
}

std::string write_cached_asset_result(const CachedAssetResult& result) {
  JsonObjectWriter writer;
  writer.field("localPath", result.local_path)
      .field("cacheHit", result.cache_hit)
      .field("sizeBytes", result.size_bytes);
  return writer.str();
}

Result<CachedAssetResult> resolve_cached_asset(const fs::path& data_dir, const HttpClient& http,
                                               const CachedAssetRequest& request, const AssetDownloadLimits& limits) {
  std::string url = VEL_TRY(validate_asset_url(request.url));
  // What the record keeps: user name and password are never written to disk.
  const std::string stored_url = url_without_credentials(url);
  std::string category = normalize_cache_category(request.category.value_or(kDefaultCacheCategory));
  std::string version = trimmed(request.source_version);
  AppCacheDirs dirs = VEL_TRY(app_cache_dirs(data_dir, category));
  hide_folder(dirs.root);
  (void)prune_app_cache(data_dir);

  std::string key_text = trimmed(request.cache_key);
  // Without a key the URL's hash names the entry, so asking for the same URL finds it again.
  std::string key = key_text.empty() ? sha256_hex(url) : normalize_cache_key(key_text);
  fs::path metadata_path = metadata_path_for(dirs, key);
  const std::string record_name = metadata_path.filename().native();

  {
    // Held for the check and the clean-up only; the block ends before the download starts, so a
    // slow server does not block other users of this entry.
    std::lock_guard lock(app_cache_entry_lock(metadata_path));
    auto record = read_cache_metadata(dirs.metadata_dir, record_name);
    // An unreadable record is treated like a missing one here: the asset is fetched again and the
    // record overwritten.
    if (record.ok() && record->has_value()) {
      CacheMetadata metadata = **record;
      std::string file_name = cached_file_name(key, metadata.file_extension);
      // A hit needs the same URL, the same version and a file on disk. A caller's key reused for
      // another URL or version is therefore a miss, and the new download replaces the old content.
      if (metadata.source_url == stored_url && metadata.source_version == version &&
          dirs.files_dir.exists(file_name)) {
        metadata.last_access_at = now_unix_seconds();
        VEL_CHECK(write_cache_metadata(dirs.metadata_dir, record_name, metadata));
        return CachedAssetResult{path_text(dirs.files / file_name), true, metadata.size_bytes};
      }
    }
    // From here the entry has no file until a download is promoted. Its old record can remain
    // meanwhile, which is why the failure paths below call drop_record_without_file.
    VEL_CHECK(remove_entry_files(dirs.files_dir, key));
  }

  auto download = download_to_partial(http, url, dirs, key, limits);
  if (!download.ok()) {
    // The lock was free during the download, so another resolve may have completed this entry. The
    // helper checks for the file again under the lock and leaves such a record in place.
    std::lock_guard lock(app_cache_entry_lock(metadata_path));
    drop_record_without_file(dirs, key, record_name);
    return std::move(download).error();
  }

  const std::string target = cached_file_name(key, download->extension);
  {
    std::lock_guard lock(app_cache_entry_lock(metadata_path));
    // Another resolve may have promoted a file of another extension meanwhile: one file per entry.
    (void)remove_entry_files(dirs.files_dir, key);
    // The rename puts a complete file under its final name in one step, so a half-written one
    // never appears there. If it fails, the old file is already gone, and the partial and the
    // orphaned record go too.
    if (auto promoted = dirs.partials_dir.rename_to(download->partial, dirs.files_dir, target); !promoted.ok()) {
      dirs.partials_dir.remove_file_quietly(download->partial);
      drop_record_without_file(dirs, key, record_name);
      return std::move(promoted).error().context("promote app cache file");
    }
    uint64_t now = now_unix_seconds();
    CacheMetadata metadata{stored_url, version, download->content_type, download->extension, download->bytes, now, now, now};
    // The file is in place before its record is written. If the record fails, the file is taken
    // back, as nothing would describe it; the second call then removes an older record left
    // without its file.
    if (auto written = write_cache_metadata(dirs.metadata_dir, record_name, metadata); !written.ok()) {
      dirs.files_dir.remove_file_quietly(target);
      drop_record_without_file(dirs, key, record_name);
      return std::move(written).error();
    }
  }

  (void)prune_app_cache(data_dir);
  return CachedAssetResult{path_text(dirs.files / target), false, download->bytes};
}

Result<std::optional<CachedAssetResult>> lookup_cached_asset(const fs::path& data_dir,
                                                             const std::optional<std::string>& category,
                                                             std::string_view cache_key,
                                                             const std::optional<std::string>& source_version) {
  using Reply = std::optional<CachedAssetResult>;
  std::string normalized_category = normalize_cache_category(category.value_or(kDefaultCacheCategory));
  std::string key = normalize_cache_key(cache_key);
  std::string version = trimmed(source_version);
  AppCacheDirs dirs = VEL_TRY(app_cache_dirs(data_dir, normalized_category));
  fs::path metadata_path = metadata_path_for(dirs, key);
  const std::string record_name = metadata_path.filename().native();

  std::lock_guard lock(app_cache_entry_lock(metadata_path));
  // Unlike in resolve, an unreadable record is returned as an error, since there is no download
  // here to replace it.
  std::optional<CacheMetadata> record = VEL_TRY(read_cache_metadata(dirs.metadata_dir, record_name));
  // The caller gives no URL, so the key and version alone decide. A record of another version
  // stays untouched, because a resolve for that version can still use it.
  if (!record || record->source_version != version) return Reply();
  std::string file_name = cached_file_name(key, record->file_extension);
  if (!dirs.files_dir.exists(file_name)) {
    dirs.metadata_dir.remove_file_quietly(record_name);
    return Reply();
  }
  // Counts the look-up as a use, which moves the entry back in the eviction order. If the new time
  // cannot be saved, the look-up fails.
  record->last_access_at = now_unix_seconds();
  VEL_CHECK(write_cache_metadata(dirs.metadata_dir, record_name, *record));
  return Reply(CachedAssetResult{path_text(dirs.files / file_name), true, record->size_bytes});
}

// Prunes in two passes: first entries not used for too long, then the least recently used ones
// until the total fits. It takes no entry lock itself, so callers need not hold one.
Status prune_app_cache(const fs::path& data_dir) {
  fs::path root = app_cache_root(data_dir);
  std::error_code ec;
  fs::file_status root_status = fs::status(root, ec);
  // A root that is missing or cannot be examined means there is nothing to prune, not a failure.
  if (ec || root_status.type() == fs::file_type::not_found) return {};

  // Both passes and every removal go through this one open root.
  FolderHandle root_dir = VEL_TRY(open_app_cache_root(root));
  int64_t now = unix_seconds_now();
  std::vector<AppCacheEntry> entries;
  VEL_CHECK(walk_app_cache(root_dir, entries));
  // A clock before 1970 gives a negative time, which would turn into a huge unsigned one and make
  // every entry look stale; the age pass is skipped then.
  if (now >= 0) {
    uint64_t seconds = static_cast<uint64_t>(now);
    // Stops at 0 instead of wrapping around: at time 50 with a limit of 100 the cutoff is 0, and
    // no access time lies below that.
    uint64_t cutoff = seconds < kAppCacheStaleSeconds ? 0 : seconds - kAppCacheStaleSeconds;
    for (const auto& entry : entries)
      if (entry.last_access_at < cutoff) remove_app_cache_entry(root_dir, entry);
  }

  entries.clear();
  // Walks again so that the total counts what is really left, including entries the first pass did
  // not manage to remove.
  VEL_CHECK(walk_app_cache(root_dir, entries));
  uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size_bytes;
  if (total <= kAppCacheMaxBytes) return {};

  // Oldest access first; entries with equal times keep the order of the walk.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AppCacheEntry& a, const AppCacheEntry& b) { return a.last_access_at < b.last_access_at; });
  // With a maximum of 100 and sizes 60, 30 and 40 from oldest to newest, the total of 130 drops to
  // 70 after the first removal and the loop stops. An entry that was not removed leaves the total
  // unchanged, so the next one is tried.
  for (const auto& entry : entries) {
    if (total <= kAppCacheMaxBytes) break;
    // An entry refreshed since the walk is in use again and keeps its place and its bytes.
    if (remove_app_cache_entry(root_dir, entry)) total -= std::min(total, entry.size_bytes);
  }
  return {};
}

Result<CachedAssetResult> resolve_cached_asset(const DesktopCore& core, const CachedAssetRequest& request) {
  AssetDownloadLimits limits;
  // Downloads from private addresses are allowed only when the configured backend is itself on
  // one, such as a development server on this machine.
  limits.private_addresses_allowed = backend_origin_is_private(core.config.api_base_url);
  return resolve_cached_asset(core.config.data_dir, *core.http, request, limits);
}

Result<std::optional<CachedAssetResult>> get_cached_asset(const DesktopCore& core,
                                                          const CachedAssetLookupRequest& request) {
  return lookup_cached_asset(core.config.data_dir, request.category, request.cache_key, request.source_version);
}

Status cleanup_app_cache(const DesktopCore& core) { return prune_app_cache(core.config.data_dir); }

}  // namespace velmora::core
