// The web asset cache's commands against a fake file server on 127.0.0.1: miss then hit, version
// and URL changes, failed and refused downloads, concurrent resolves, hostile names, the look-up,
// and pruning by age and by the size ceiling (sparse files, so nothing fills the disk).
#include "core/src/app_cache/asset_cache_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "core/src/app_cache/asset_cache_store.h"
#include "core/src/digest/sha256.h"
#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_tcp_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::LoopbackServer;
using velmora::testing::RawConnection;
using velmora::testing::RawTcpServer;
using velmora::testing::read_file;
using velmora::testing::RecordedRequest;
using velmora::testing::TempDir;
using velmora::testing::write_file;

constexpr int64_t kNow = 1797184312;  // 2026-12-13 17:51:52 UTC
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');

HttpClient make_client() {
  auto client = HttpClient::create();
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

CachedAssetRequest asset(std::string url, std::optional<std::string> key = std::nullopt,
                         std::optional<std::string> version = std::nullopt,
                         std::optional<std::string> category = std::nullopt) {
  return CachedAssetRequest{std::move(url), std::move(category), std::move(key), std::move(version)};
}

// Every regular file below a folder, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class AssetCacheCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data_dir = dir / "Kossam";
  fs::path root = data_dir / ".velmora-app-cache";
  HttpClient http = make_client();
  LoopbackServer server;

  // Serves `body` with `content_type` (none when empty) at `path`.
  void serve(const std::string& path, std::string body, std::string content_type = "image/png") {
    server.on("GET", path, [body, content_type](const RecordedRequest&, httplib::Response& reply) {
      reply.status = 200;
      reply.body = body;
      if (!content_type.empty()) reply.set_header("Content-Type", content_type);
    });
  }

  // The fake servers live on loopback, which a download may reach only when allowed.
  static AssetDownloadLimits loopback_allowed() {
    AssetDownloadLimits limits;
    limits.private_addresses_allowed = true;
    return limits;
  }

  Result<CachedAssetResult> resolve(const CachedAssetRequest& request,
                                    const AssetDownloadLimits& limits = loopback_allowed()) {
    return resolve_cached_asset(data_dir, http, request, limits);
  }

  Result<std::optional<CachedAssetResult>> lookup(std::string key, std::optional<std::string> version = std::nullopt,
                                                  std::optional<std::string> category = std::nullopt) {
    return lookup_cached_asset(data_dir, category, key, version);
  }

  std::string entry_file(const std::string& key, const std::string& ext, const std::string& category = "avatars") {
    return (root / category / "files" / (key + "." + ext)).string();
  }
  fs::path metadata_file(const std::string& key, const std::string& category = "avatars") {
    return root / category / "metadata" / (key + ".json");
  }
  CacheMetadata metadata(const std::string& key, const std::string& category = "avatars") {
    auto record = read_cache_metadata(metadata_file(key, category));
    EXPECT_TRUE(record.ok() && record->has_value());
    return record.ok() && record->has_value() ? **record : CacheMetadata{};
  }
};

class AssetCacheAtFixedTimeTest : public AssetCacheCommandsTest {
 protected:
  ManualClock clock = ManualClock::at_unix_seconds(kNow);
  ScopedTime time{&clock};
};

TEST_F(AssetCacheAtFixedTimeTest, MissDownloadsThenHitServesFromDisk) {
  serve("/u/1.png", kPng);
  auto first = resolve(asset(server.url() + "/u/1.png", "Alice Avatar", " v1 "));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(*first, (CachedAssetResult{entry_file("alice-avatar", "png"), false, kPng.size()}));
  EXPECT_EQ(read_file(first->local_path), kPng);
  EXPECT_EQ(read_file(metadata_file("alice-avatar")),
            "{\n"
            "  \"sourceUrl\": \"" + server.url() + "/u/1.png\",\n"
            "  \"sourceVersion\": \"v1\",\n"
            "  \"contentType\": \"image/png\",\n"
            "  \"fileExtension\": \"png\",\n"
            "  \"sizeBytes\": 108,\n"
            "  \"createdAt\": 1797184312,\n"
            "  \"updatedAt\": 1797184312,\n"
            "  \"lastAccessAt\": 1797184312\n"
            "}");
  // The request carried nothing of the program's own.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.last_request()->header("authorization"));

  clock.set_unix_seconds(kNow + 60);
  auto second = resolve(asset(server.url() + "/u/1.png", "Alice Avatar", "v1"));
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(*second, (CachedAssetResult{first->local_path, true, kPng.size()}));
  EXPECT_EQ(server.request_count(), 1u);
  CacheMetadata after = metadata("alice-avatar");
  EXPECT_EQ(after.last_access_at, uint64_t(kNow + 60));
  EXPECT_EQ(after.created_at, uint64_t(kNow));
  EXPECT_EQ(after.updated_at, uint64_t(kNow));
  EXPECT_TRUE(files_below(root / "partials").empty());

  EXPECT_EQ(write_cached_asset_result(*second),
            "{\"localPath\":\"" + first->local_path + "\",\"cacheHit\":true,\"sizeBytes\":108}");
}

TEST_F(AssetCacheAtFixedTimeTest, WithoutKeyTheEntryIsNamedByTheNormalUrl) {
  serve("/Pic.PNG", kPng);
  std::string normal = server.url() + "/Pic.PNG";
  auto first = resolve(asset("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/a/../Pic.PNG"));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->local_path, entry_file(sha256_hex(normal), "png"));
  EXPECT_EQ(metadata(sha256_hex(normal)).source_url, normal);
  // A blank key is no key: the same entry, now a hit.
  auto blank = resolve(asset(normal, "  "));
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->cache_hit);
  EXPECT_EQ(blank->local_path, first->local_path);
  // The look-up does not trim: a blank key there names the hash of the blank text.
  auto looked = lookup("  ");
  ASSERT_TRUE(looked.ok());
  EXPECT_FALSE(looked->has_value());
}

TEST_F(AssetCacheAtFixedTimeTest, NewVersionOrUrlDownloadsAgainAndReplacesTheEntry) {
  serve("/a.png", kPng);
  serve("/b.gif", "GIF89a", "image/gif");
  ASSERT_TRUE(resolve(asset(server.url() + "/a.png", "k", "1")).ok());

  auto newer = resolve(asset(server.url() + "/a.png", "k", "2"));
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE(newer->cache_hit);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(lookup("k", "1")->has_value());
  auto current = lookup("k", "2");
  ASSERT_TRUE(current.ok() && current->has_value());
  EXPECT_EQ(**current, (CachedAssetResult{entry_file("k", "png"), true, kPng.size()}));

  // Same key, another URL: one file of the new kind remains.
  auto moved = resolve(asset(server.url() + "/b.gif", "k", "2"));
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->cache_hit);
  EXPECT_EQ(files_below(root / "avatars" / "files"), std::vector<std::string>{"k.gif"});
  EXPECT_EQ(metadata("k").source_url, server.url() + "/b.gif");
}

TEST_F(AssetCacheAtFixedTimeTest, ExtensionComesFromContentTypeElseUrl) {
  // Raw replies: one without Content-Type, one whose Content-Type is not visible ASCII.
  RawTcpServer raw([](RawConnection& connection) {
    std::string request = connection.read_request();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n";
    if (request.find("/odd") != std::string::npos) head += "Content-Type: image/png\x80\r\n";
    if (request.find("/typed") != std::string::npos) head += "Content-Type: Image/JPEG; q=1\r\n";
    if (request.find("/blob") != std::string::npos) head += "Content-Type: application/octet-stream\r\n";
    connection.send(head + "\r\nbody");
    connection.close();
  });
  struct Case {
    const char* path;
    const char* extension;
    const char* content_type;
  };
  for (const Case& c : {Case{"/plain.png", "png", ""}, Case{"/odd.gif", "gif", ""},
                        Case{"/blob", "bin", "application/octet-stream"}, Case{"/typed.gif", "jpg", "Image/JPEG; q=1"}}) {
    auto result = resolve(asset(raw.url() + c.path, c.path));
    ASSERT_TRUE(result.ok()) << result.error().full();
    std::string key = normalize_cache_key(c.path);
    EXPECT_EQ(result->local_path, entry_file(key, c.extension));
    EXPECT_EQ(metadata(key).content_type, c.content_type);
  }
}

TEST_F(AssetCacheAtFixedTimeTest, CategoryIsNormalisedIntoItsOwnFolder) {
  serve("/a.png", kPng);
  auto result = resolve(asset(server.url() + "/a.png", "k", std::nullopt, "Team Covers!"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->local_path, entry_file("k", "png", "teamcovers"));
  auto found = lookup("k", std::nullopt, "TEAMCOVERS");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_FALSE(lookup("k")->has_value());  // "avatars" is another category
}

TEST_F(AssetCacheAtFixedTimeTest, ErrorStatusFailsAndLeavesNeitherFileNorRecord) {
  serve("/a.png", kPng);
  ASSERT_TRUE(resolve(asset(server.url() + "/a.png", "k", "1")).ok());

  for (int status : {404, 500}) {
    server.reply("GET", "/a.png", status, "nope", "text/plain");
    auto failed = resolve(asset(server.url() + "/a.png", "k", "2"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "cached app asset returned an error");
    EXPECT_NE(failed.error().full().find(std::to_string(status)), std::string::npos);
    EXPECT_EQ(files_below(root), std::vector<std::string>{}) << status;
    EXPECT_FALSE(lookup("k", "1")->has_value());
  }
}

TEST_F(AssetCacheAtFixedTimeTest, UnreachableServerFailsTheDownloadStep) {
  int port = 0;
  { LoopbackServer closed; port = closed.port(); }  // a port nothing listens on any more
  auto failed = resolve(asset("http://127.0.0.1:" + std::to_string(port) + "/a.png", "k"));
  ASSERT_FALSE(failed.ok());
  // The reply's one text keeps the cause: the client's sending error with the address.
  EXPECT_EQ(failed.error().message().rfind("download cached app asset: error sending request for url (http://127.0.0.1:", 0), 0u)
      << failed.error().full();
  EXPECT_EQ(files_below(root), std::vector<std::string>{});
}

TEST_F(AssetCacheAtFixedTimeTest, InvalidUrlIsRefusedBeforeAnythingIsTouched) {
  for (const char* url : {"", "ftp://h/a.png", "not a url"}) {
    auto failed = resolve(asset(url));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message() == "asset URL is required" ||
                failed.error().message() == "only http and https asset URLs can be cached" ||
                failed.error().message() == "parse asset URL")
        << failed.error().full();
  }
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AssetCacheAtFixedTimeTest, HostileNamesStayInsideTheCacheFolder) {
  server.on_any([](const RecordedRequest&, httplib::Response& reply) {
    reply.status = 200;
    reply.body = "x";
  });
  const char* urls[] = {
      "/..%2F..%2F..%2Fescape.png",
      "/a/../../../../etc/passwd.png?name=../../../x.png#../../y",
      "/%2e%2e/%2e%2e/up.png",
      "/\\..\\..\\win.png",
  };
  for (const char* path : urls) {
    for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("../../../../outside")}) {
      auto result = resolve(asset(server.url() + path, key, std::nullopt, "../../up"));
      ASSERT_TRUE(result.ok()) << path << ": " << result.error().full();
      EXPECT_TRUE(result->local_path.starts_with((root / "up" / "files").string() + "/")) << result->local_path;
    }
  }
  for (const auto& file : files_below(dir.path()))
    EXPECT_TRUE(file.starts_with("Kossam/.velmora-app-cache/up/")) << file;
}

TEST_F(AssetCacheAtFixedTimeTest, LookupRepliesNullForMissingStaleOrVanishedEntries) {
  serve("/a.png", kPng);
  EXPECT_FALSE(lookup("k")->has_value());
  ASSERT_TRUE(resolve(asset(server.url() + "/a.png", "K", "v1")).ok());
  EXPECT_FALSE(lookup("k")->has_value());  // stored with a version label, asked without
  EXPECT_FALSE(lookup("k", "v2")->has_value());

  clock.set_unix_seconds(kNow + 5);
  auto hit = lookup("K", " v1 ");
  ASSERT_TRUE(hit.ok() && hit->has_value());
  EXPECT_EQ(**hit, (CachedAssetResult{entry_file("k", "png"), true, kPng.size()}));
  EXPECT_EQ(metadata("k").last_access_at, uint64_t(kNow + 5));

  fs::remove(entry_file("k", "png"));
  EXPECT_FALSE(lookup("k", "v1")->has_value());
  EXPECT_FALSE(fs::exists(metadata_file("k")));
}

TEST_F(AssetCacheAtFixedTimeTest, UnreadableRecordFailsLookupButIsReplacedByResolve) {
  serve("/a.png", kPng);
  ASSERT_TRUE(app_cache_dirs(data_dir, "avatars").ok());
  write_file(metadata_file("k"), "{\"sourceUrl\": 1}");
  auto looked = lookup("k");
  ASSERT_FALSE(looked.ok());
  EXPECT_EQ(looked.error().message(), "parse app cache metadata");

  auto resolved = resolve(asset(server.url() + "/a.png", "k"));
  ASSERT_TRUE(resolved.ok()) << resolved.error().full();
  EXPECT_FALSE(resolved->cache_hit);
  EXPECT_TRUE(lookup("k")->has_value());
}

TEST_F(AssetCacheAtFixedTimeTest, RecordNamingAPathOutsideIsNeverFollowed) {
  ASSERT_TRUE(app_cache_dirs(data_dir, "avatars").ok());
  write_file(dir / "victim.png", "keep me");
  CacheMetadata hostile{"https://h/x", "", "", "png", 7, 1, 1, 1};
  std::string text = cache_metadata_text(hostile);
  text.replace(text.find("\"png\""), 5, "\"png/../../../../../victim.png\"");
  write_file(metadata_file("k"), text);
  write_file(root / "avatars" / "files" / "k.png", "x");

  EXPECT_EQ(lookup("k").error().message(), "parse app cache metadata");
  ASSERT_TRUE(prune_app_cache(data_dir).ok());
  EXPECT_EQ(read_file(dir / "victim.png"), "keep me");
}

// Downloads that stall or grow past the limit stop and leave nothing behind.
TEST_F(AssetCacheCommandsTest, StalledOrOversizedDownloadsLeaveNothing) {
  RawTcpServer raw([](RawConnection& connection) {
    std::string request = connection.read_request();
    if (request.find("/stall-head") != std::string::npos) {
      connection.wait_for_stop(5s);
    } else if (request.find("/stall-body") != std::string::npos) {
      connection.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\n0123456789");
      connection.wait_for_stop(5s);
    } else if (request.find("/declared") != std::string::npos) {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'd'));
    } else {  // undeclared length: the body just runs on until the connection closes
      connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'u'));
      connection.close();
    }
  });
  AssetDownloadLimits limits = loopback_allowed();
  limits.idle_timeout = 150ms;
  limits.max_body_bytes = 1000;
  struct Case {
    const char* path;
    const char* message;
  };
  for (const Case& c : {Case{"/stall-head.png", "download cached app asset: "},
                        Case{"/stall-body.png", "read cached app asset"},
                        Case{"/declared.png", "read cached app asset"},
                        Case{"/undeclared.png", "read cached app asset"}}) {
    auto failed = resolve(asset(raw.url() + c.path, "k"), limits);
    ASSERT_FALSE(failed.ok()) << c.path;
    EXPECT_EQ(failed.error().message().substr(0, std::string_view(c.message).size()), c.message)
        << c.path << ": " << failed.error().full();
    EXPECT_EQ(files_below(root), std::vector<std::string>{}) << c.path;
  }

  // Within the limits the same server's reply is cached; the short idle limit was for the stalls only,
  // and a loaded machine may pause the reply longer than that.
  limits.max_body_bytes = 5000;
  limits.idle_timeout = 60s;
  auto fits = resolve(asset(raw.url() + "/declared.png", "k"), limits);
  ASSERT_TRUE(fits.ok()) << fits.error().full();
  EXPECT_EQ(fits->size_bytes, 5000u);
}

TEST_F(AssetCacheCommandsTest, ConcurrentResolvesOfOneEntryEndWithOneCompleteFileAndItsRecord) {
  constexpr int kResolvers = 4;
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  // Each request waits until every resolver is downloading, then gets a body and type of its own.
  server.on("GET", "/shared.png", [&](const RecordedRequest&, httplib::Response& reply) {
    int index;
    {
      std::unique_lock lock(mutex);
      index = arrived++;
      all_arrived.notify_all();
      all_arrived.wait_for(lock, 10s, [&] { return arrived >= kResolvers; });
    }
    reply.status = 200;
    reply.body = std::string(1000 * (index + 1), static_cast<char>('a' + index));
    reply.set_header("Content-Type", index % 2 ? "image/gif" : "image/png");
  });

  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard lock(mutex);
      arrived = 0;
    }
    std::vector<std::thread> threads;
    std::vector<Result<CachedAssetResult>> results(kResolvers, Error("not run"));
    for (int i = 0; i < kResolvers; ++i)
      threads.emplace_back([&, i] {
        results[i] = resolve(asset(server.url() + "/shared.png", "shared", "r" + std::to_string(round)));
      });
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().full();

    auto files = files_below(root / "avatars" / "files");
    ASSERT_EQ(files.size(), 1u) << round;
    CacheMetadata record = metadata("shared");
    EXPECT_EQ(files[0], "shared." + record.file_extension);
    std::string bytes = read_file(root / "avatars" / "files" / files[0]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, std::string(bytes.size(), bytes[0]));  // one whole body, not a mix
    EXPECT_EQ(record.size_bytes, bytes.size());
    EXPECT_EQ(record.file_extension, (bytes[0] - 'a') % 2 ? "gif" : "png");
    EXPECT_TRUE(files_below(root / "partials").empty());
  }
}

// Writes an entry straight to disk: a sparse file of `size` bytes and its record.
void plant(const fs::path& data_dir, const std::string& key, uint64_t size, uint64_t last_access,
           const std::string& category = "avatars") {
  auto dirs = app_cache_dirs(data_dir, category);
  ASSERT_TRUE(dirs.ok());
  fs::path file = dirs->files / (key + ".bin");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  CacheMetadata m{"https://h/" + key, "", "", "bin", size, last_access, last_access, last_access};
  ASSERT_TRUE(write_cache_metadata(dirs->metadata / (key + ".json"), m).ok());
}

std::vector<std::string> keys_left(const fs::path& data_dir) {
  std::vector<AppCacheEntry> entries;
  EXPECT_TRUE(walk_app_cache(data_dir / ".velmora-app-cache", entries).ok());
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.metadata_path.stem().string());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every folder of the cache replaced in turn by a link to a copy outside it: neither the prune
// nor a resolve may delete or write anything there, and the resolve is refused.
TEST_F(AssetCacheAtFixedTimeTest, LinksPlantedInPlaceOfCacheFoldersAreNeverFollowed) {
  serve("/a.png", kPng);
  struct Case {
    const char* folder;  // below the cache root
    const char* refusal;
  };
  const Case cases[] = {
      {"", "create app cache file directory"},
      {"avatars", "create app cache file directory"},
      {"avatars/files", "create app cache file directory"},
      {"avatars/metadata", "create app cache metadata directory"},
      {"partials", "create app cache partial directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("link at '") + c.folder + "'");
    fs::path base = dir / ("case" + std::to_string(n++));
    fs::path inside = base / "Kossam";
    fs::path outside = base / "outside";
    // Both trees hold a stale entry, so an unchecked prune would delete the outside one.
    plant(inside, "old", 3, kNow - 40 * 86400);
    plant(outside, "old", 3, kNow - 40 * 86400);
    auto level = [&c](const fs::path& data) {
      fs::path cache_root = data / ".velmora-app-cache";
      return *c.folder ? cache_root / c.folder : cache_root;
    };
    write_file(level(outside) / "victim.txt", "keep me");
    fs::path link = level(inside);
    fs::remove_all(link);
    fs::create_directory_symlink(level(outside), link);
    const auto before = files_below(outside);

    (void)prune_app_cache(inside);
    auto resolved = resolve_cached_asset(inside, http, asset(server.url() + "/a.png", "old"), loopback_allowed());
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().message(), c.refusal) << resolved.error().full();
    EXPECT_NE(resolved.error().full().find("symbolic link"), std::string::npos) << resolved.error().full();
    (void)lookup_cached_asset(inside, std::nullopt, "old", std::nullopt);

    EXPECT_EQ(files_below(outside), before);
    EXPECT_EQ(read_file(level(outside) / "victim.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The same links, but swapped in while a resolve is under way: after its folders were opened and
// before the partial file is made, the file promoted and the record written. The resolve keeps
// working in the folders it opened (now renamed aside); nothing appears or changes outside.
TEST_F(AssetCacheAtFixedTimeTest, FoldersSwappedForLinksDuringAResolveAreNeverFollowed) {
  const char* levels[] = {"", "avatars", "avatars/files", "avatars/metadata", "partials"};
  int n = 0;
  for (const char* folder : levels) {
    SCOPED_TRACE(std::string("link swapped in at '") + folder + "'");
    fs::path base = dir / ("swap" + std::to_string(n++));
    fs::path inside = base / "Kossam";
    fs::path outside = base / "outside";
    auto level = [folder](const fs::path& data) {
      fs::path cache_root = data / ".velmora-app-cache";
      return *folder ? cache_root / folder : cache_root;
    };
    plant(inside, "fresh", 3, kNow);
    plant(outside, "fresh", 3, kNow);
    write_file(level(outside) / "victim.txt", "keep me");
    const auto before = files_below(outside);
    // A file made and moved away again leaves no file behind, but it does change the folder.
    const auto outside_changed = fs::last_write_time(level(outside));

    fs::path swapped = level(inside);
    fs::path aside = swapped;
    aside += ".moved";
    std::string route = "/swap" + std::to_string(n) + ".png";
    server.on("GET", route, [&](const RecordedRequest&, httplib::Response& reply) {
      fs::rename(swapped, aside);
      fs::create_directory_symlink(level(outside), swapped);
      reply.status = 200;
      reply.body = kPng;
      reply.set_header("Content-Type", "image/png");
    });

    auto resolved = resolve_cached_asset(inside, http, asset(server.url() + route, "k"), loopback_allowed());
    ASSERT_TRUE(resolved.ok()) << resolved.error().full();
    EXPECT_TRUE(fs::is_symlink(swapped));
    EXPECT_EQ(files_below(outside), before);
    EXPECT_EQ(read_file(level(outside) / "victim.txt"), "keep me");
    EXPECT_EQ(fs::last_write_time(level(outside)), outside_changed);

    // The file and its record landed in the folders the resolve had opened.
    auto landed = [&](const std::string& below_root) {
      fs::path path = inside / ".velmora-app-cache" / below_root;
      std::string prefix = std::string(folder) + "/";
      if (!*folder) return fs::path(aside) / below_root;
      if (below_root == folder) return fs::path(aside);
      if (below_root.starts_with(prefix)) return fs::path(aside) / below_root.substr(prefix.size());
      return path;
    };
    EXPECT_EQ(read_file(landed("avatars/files/k.png")), kPng);
    EXPECT_EQ(read_cache_metadata(landed("avatars/metadata/k.json"))->value_or(CacheMetadata{}).size_bytes,
              kPng.size());
    for (const auto& file : files_below(landed("partials"))) ADD_FAILURE() << "partial left: " << file;
  }
}

TEST_F(AssetCacheAtFixedTimeTest, UserAndPasswordOfTheUrlAreNeverStored) {
  serve("/a.png", kPng);
  std::string with_credentials = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/a.png";
  auto first = resolve(asset(with_credentials, "k"));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(metadata("k").source_url, server.url() + "/a.png");
  std::string record = read_file(metadata_file("k"));
  EXPECT_EQ(record.find("s3cret"), std::string::npos);
  EXPECT_EQ(record.find("alice"), std::string::npos);
  // The same address with the same credentials is still the same entry.
  auto second = resolve(asset(with_credentials, "k"));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->cache_hit);
}

// Hosts on loopback are refused unless allowed, checked on the address connected: a host name
// that resolves there is refused as well as the literal addresses, and no request arrives.
TEST_F(AssetCacheAtFixedTimeTest, PrivateAddressesAreRefusedUnlessAllowed) {
  serve("/a.png", kPng);
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/a.png", "http://localhost:" + port + "/a.png",
                                 "http://127.1.2.3:" + port + "/a.png"}) {
    SCOPED_TRACE(url);
    auto refused = resolve(asset(url, "k"), AssetDownloadLimits{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "download cached app asset: error sending request for url (" + url +
                  "): connection to this address is not allowed");
    EXPECT_EQ(files_below(root), std::vector<std::string>{});
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(resolve(asset(server.url() + "/a.png", "k")).ok());  // allowed: fetched
}

TEST(AssetCacheOrigin, BackendOriginDecidesWhetherPrivateAddressesAreAllowed) {
  struct Case {
    const char* origin;
    bool is_private;
  };
  for (const Case& c : {Case{"http://127.0.0.1:9", true}, Case{"http://localhost:8080", true},
                        Case{"http://[::1]:9", true}, Case{"http://10.1.2.3", true}, Case{"http://192.168.0.7", true},
                        Case{"http://169.254.169.254", true}, Case{"https://api.velmora.example", false},
                        Case{"https://8.8.8.8", false}, Case{"not a url", false}}) {
    EXPECT_EQ(backend_origin_is_private(c.origin), c.is_private) << c.origin;
  }
}

// On a core whose backend is not on a private network, a loopback asset is refused.
TEST(AssetCacheCoreTest, APublicBackendMeansLoopbackAssetsAreRefused) {
  testing::CoreWorld world;
  velmora::testing::ScopedEnv backend("KOSSAM_MAIN_BACKEND_BASE_URL", "https://api.velmora.example");
  auto core = core_startup(testing::test_paths());
  ASSERT_TRUE(core.ok()) << core.error().full();
  LoopbackServer server;
  server.reply("GET", "/me.webp", 200, "RIFFxxxxWEBP", "image/webp");
  auto refused = resolve_cached_asset(**core, CachedAssetRequest{server.url() + "/me.webp", std::nullopt,
                                                                  std::string("me"), std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("connection to this address is not allowed"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AssetCacheAtFixedTimeTest, PruneRemovesEntriesUnusedForMoreThanThirtyDays) {
  plant(data_dir, "stale", 10, kNow - 2592001);
  plant(data_dir, "edge", 10, kNow - 2592000);
  plant(data_dir, "fresh", 10, kNow, "covers");
  write_file(root / "partials" / "stale.bin.partial", "p");
  write_file(root / "avatars" / "files" / "loose.bin", "l");
  ASSERT_TRUE(prune_app_cache(data_dir).ok());
  EXPECT_EQ(keys_left(data_dir), (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_FALSE(fs::exists(root / "avatars" / "files" / "stale.bin"));
  EXPECT_FALSE(fs::exists(metadata_file("stale")));
  EXPECT_TRUE(fs::exists(root / "partials" / "stale.bin.partial"));
  EXPECT_TRUE(fs::exists(root / "avatars" / "files" / "loose.bin"));
}

TEST_F(AssetCacheAtFixedTimeTest, PruneEnforcesTheSizeCeilingOldestFirst) {
  constexpr uint64_t kCeiling = 5368709120;
  plant(data_dir, "old", 1, kNow - 300);
  plant(data_dir, "mid", kCeiling - 10, kNow - 200);
  plant(data_dir, "new", 10, kNow - 100);
  ASSERT_TRUE(prune_app_cache(data_dir).ok());  // one byte over: only the oldest goes
  EXPECT_EQ(keys_left(data_dir), (std::vector<std::string>{"mid", "new"}));
  ASSERT_TRUE(prune_app_cache(data_dir).ok());  // exactly at the ceiling: nothing goes
  EXPECT_EQ(keys_left(data_dir), (std::vector<std::string>{"mid", "new"}));

  plant(data_dir, "newest", 20, kNow);  // over by 20: "mid" is the oldest and takes it all
  ASSERT_TRUE(prune_app_cache(data_dir).ok());
  EXPECT_EQ(keys_left(data_dir), (std::vector<std::string>{"new", "newest"}));
}

TEST_F(AssetCacheAtFixedTimeTest, EqualLastUseGoesInWalkOrder) {
  constexpr uint64_t kCeiling = 5368709120;
  plant(data_dir, "twin-a", 1, kNow - 100);
  plant(data_dir, "twin-b", 1, kNow - 100);
  plant(data_dir, "big", kCeiling - 1, kNow);
  std::vector<AppCacheEntry> order;
  ASSERT_TRUE(walk_app_cache(root, order).ok());
  auto first_twin = std::find_if(order.begin(), order.end(), [](const AppCacheEntry& e) {
    return e.metadata_path.stem().string().starts_with("twin");
  });
  ASSERT_NE(first_twin, order.end());
  std::string removed = first_twin->metadata_path.stem().string();
  ASSERT_TRUE(prune_app_cache(data_dir).ok());
  std::string kept = removed == "twin-a" ? "twin-b" : "twin-a";
  EXPECT_EQ(keys_left(data_dir), (std::vector<std::string>{"big", kept}));
}

TEST_F(AssetCacheCommandsTest, ClockBeforeNineteenSeventySkipsTheAgePassOnly) {
  ManualClock clock = ManualClock::at_unix_seconds(-10);
  ScopedTime time{&clock};
  plant(data_dir, "ancient", 1, 0);
  plant(data_dir, "huge", 5368709120, 5);
  ASSERT_TRUE(prune_app_cache(data_dir).ok());
  EXPECT_EQ(keys_left(data_dir), std::vector<std::string>{"huge"});
  EXPECT_EQ(now_unix_seconds(), 0u);
}

TEST_F(AssetCacheCommandsTest, PruneWithoutCacheCreatesNothing) {
  ASSERT_TRUE(prune_app_cache(data_dir).ok());
  EXPECT_FALSE(fs::exists(data_dir));
}

TEST_F(AssetCacheAtFixedTimeTest, ResolvePrunesStaleEntriesOfOtherCategories) {
  serve("/a.png", kPng);
  plant(data_dir, "forgotten", 10, kNow - 2592001, "covers");
  ASSERT_TRUE(resolve(asset(server.url() + "/a.png", "k")).ok());
  EXPECT_EQ(keys_left(data_dir), std::vector<std::string>{"k"});
}

// The command bodies on a started core: its data folder and its bare HTTP client.
TEST(AssetCacheCoreTest, CommandsWorkThroughTheCoreHandle) {
  testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(kNow);
  ScopedTime time{&clock};
  auto core = core_startup(testing::test_paths());
  ASSERT_TRUE(core.ok()) << core.error().full();

  LoopbackServer server;
  server.reply("GET", "/me.webp", 200, "RIFFxxxxWEBP", "image/webp");
  CachedAssetRequest request{server.url() + "/me.webp", std::nullopt, std::string("me"), std::nullopt};
  auto resolved = resolve_cached_asset(**core, request);
  ASSERT_TRUE(resolved.ok()) << resolved.error().full();
  fs::path expected = world.data_dir() / ".velmora-app-cache" / "avatars" / "files" / "me.webp";
  EXPECT_EQ(*resolved, (CachedAssetResult{expected.string(), false, 12}));

  auto found = get_cached_asset(**core, CachedAssetLookupRequest{std::nullopt, "me", std::nullopt});
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_TRUE((*found)->cache_hit);

  clock.set_unix_seconds(kNow + 2592001);
  ASSERT_TRUE(cleanup_app_cache(**core).ok());
  EXPECT_FALSE(fs::exists(expected));
  EXPECT_FALSE(get_cached_asset(**core, CachedAssetLookupRequest{std::nullopt, "me", std::nullopt})->has_value());
}

}  // namespace
}  // namespace velmora::core
