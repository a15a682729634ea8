// The web asset cache's storage layer: URL check and normal form, the category, key, file-name and
// extension rules, the metadata file's bytes and strict reading, entry removal and the walk.
#include "core/src/app_cache/asset_cache_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/src/app_cache/asset_url.h"
#include "core/src/digest/sha256.h"
#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Each input is checked and rewritten in one call, and the table compares the whole result, so a
// change in any one rule shows up as a different string.
TEST(AssetUrlTest, AcceptedUrlsComeBackInNormalForm) {
  struct Case {
    const char* input;
    const char* normal;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"  https://cdn.example.com/a/b.png \n", "https://cdn.example.com/a/b.png"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"http://example.com:0080/x", "http://example.com/x"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://h?x", "https://h/?x"},
      {"https://h#top", "https://h/#top"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/..", "http://h/"},
      {"http://h/%2e%2E/../x/%2E", "http://h/x/"},
      {"http://h/a b/\xC3\xA9?q=a b'#f g", "http://h/a%20b/%C3%A9?q=a%20b%27#f%20g"},
      {"http://h/50%/%41", "http://h/50%/%41"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/p", "http://h/p"},
      {"http://h/a\tb\nc", "http://h/abc"},
      {"http://EX%41MPLE.com./", "http://example.com./"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://010.0.0.1/", "http://8.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://user:p@ss@h/", "http://user:p%40ss@h/"},
      {"http://:@h/", "http://h/"},
  };
  // The ASSERT must come before the dereference, because a refused URL holds no value to compare.
  // It also ends the test at the first refusal, while a wrong normal form only marks the case and
  // lets the loop go on.
  for (const auto& c : cases) {
    auto url = validate_asset_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().full();
    EXPECT_EQ(*url, c.normal) << c.input;
  }
}

// The expected text is the full one, so a case passes only when the right check refuses the URL,
// not merely when some check does.
TEST(AssetUrlTest, RefusedUrlsNameTheStep) {
  struct Case {
    const char* input;
    const char* full;
  };
  const Case cases[] = {
      {"", "asset URL is required"},
      {" \t\n ", "asset URL is required"},
      {"\xE3\x80\x80", "asset URL is required"},  // ideographic space is white space too
      {"example.com/a.png", "parse asset URL: relative URL without a base"},
      {"/avatars/a.png", "parse asset URL: relative URL without a base"},
      {"1http://h/", "parse asset URL: relative URL without a base"},
      {"ftp://files.example.com/a.png", "only http and https asset URLs can be cached"},
      {"wss://h/socket", "only http and https asset URLs can be cached"},
      {"file:///etc/passwd", "only http and https asset URLs can be cached"},
      {"javascript:alert(1)", "only http and https asset URLs can be cached"},
      {"data:image/png;base64,AAAA", "only http and https asset URLs can be cached"},
      {"http://", "parse asset URL: empty host"},
      {"http://user@/x", "parse asset URL: empty host"},
      {"http://h:99999/", "parse asset URL: invalid port number"},
      {"http://h:8x/", "parse asset URL: invalid port number"},
      {"http://exa mple.com/", "parse asset URL: invalid domain character"},
      {"http://a%2Fb/", "parse asset URL: invalid domain character"},
      {"http://1.2.3.4.5/", "parse asset URL: invalid IPv4 address"},
      {"http://1.2.3.256/", "parse asset URL: invalid IPv4 address"},
      {"http://[::1/", "parse asset URL: invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "parse asset URL: invalid IPv6 address"},
      {"http://[1::2::3]/", "parse asset URL: invalid IPv6 address"},
      {"http://m\xC3\xBCnchen.de/", "parse asset URL: international domain names are not supported"},
  };
  for (const auto& c : cases) {
    auto url = validate_asset_url(c.input);
    // The value is streamed only when the assertion fails, which is exactly when the result has
    // one.
    ASSERT_FALSE(url.ok()) << c.input << " gave " << *url;
    EXPECT_EQ(url.error().full(), c.full) << c.input;
  }
}

// Characters outside the kept set are dropped, with nothing put in their place: "My Team!" gives
// "myteam", not "my-team". Since dots and slashes go too, "../../etc" shrinks to "etc" and cannot
// name a folder outside the cache. When nothing is left, the name falls back to "avatars".
TEST(AssetCacheNamesTest, CategoryKeepsOnlyNameCharactersLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Avatars", "avatars"}, {"My Team!", "myteam"},   {"!!!", "avatars"}, {"", "avatars"},
      {"a--b_c", "a--b_c"},   {"\xC3\x9Cn\xC3\xAF", "n"}, {"../../etc", "etc"}, {"..", "avatars"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_cache_category(input), expected) << input;
}

// Unlike a category, a key puts one dash in place of each run of other characters, so words stay
// apart: the colon and space in "Team Photo: Alice" give a single dash.
TEST(AssetCacheNamesTest, KeyJoinsWordRunsWithSingleDashes) {
  // Underscores count as word characters and survive at both ends, while dashes in the input are
  // treated as separators, so "-x-y--z-" loses its outer ones. The length limit is 140 and the cut
  // comes last: 139 letters plus "-b" make 141 characters, and dropping the b leaves the dash at
  // the end. The literal before "code Name" is split because a hex escape would otherwise swallow
  // the c as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Team Photo: Alice", "team-photo-alice"},
      {"__a__", "__a__"},
      {"-x-y--z-", "x-y-z"},
      {"\xC3\x9Cn\xC3\xAF" "code Name", "n-code-name"},
      {"../../../etc/passwd", "etc-passwd"},
      {std::string(300, 'A'), std::string(140, 'a')},
      {std::string(139, 'a') + " b", std::string(139, 'a') + "-"},  // the cut may end on a dash
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_cache_key(input), expected) << input;
  // A key with no word characters becomes the SHA-256 hex of the input exactly as passed, without
  // trimming. So "   " and "" get different keys instead of sharing one entry.
  for (std::string blank : {"   ", "+ +", "", "..", "\xE2\x80\x83"})
    EXPECT_EQ(normalize_cache_key(blank), sha256_hex(blank)) << blank;
}

// Spaces and dots are both trimmed from the extension before a single dot is added, so "..jpg "
// does not produce a doubled dot. If trimming leaves nothing, as with " . ", the extension becomes
// "bin", so the name still has one.
TEST(AssetCacheNamesTest, CachedFileNameTrimsTheExtension) {
  EXPECT_EQ(cached_file_name("k", " .png"), "k.png");
  EXPECT_EQ(cached_file_name("k", "..jpg "), "k.jpg");
  EXPECT_EQ(cached_file_name("k", ""), "k.bin");
  EXPECT_EQ(cached_file_name("k", " . "), "k.bin");
  EXPECT_EQ(cached_file_name("k", "webp"), "k.webp");
}

TEST(AssetCacheNamesTest, ExtensionFromContentTypeThenUrl) {
  struct Case {
    const char* url;
    const char* content_type;
    const char* extension;
  };
  // A recognised image type wins over the URL: a.png served as image/webp is stored as webp. Case
  // and parameters such as charset are ignored. Otherwise the last path segment decides, without
  // its query, so "a.jpg?name=b.png" gives jpg. A segment that is only ".png" has no extension,
  // and a path ending in a slash has an empty last segment. Types outside the known set, such as
  // svg and tiff, end as bin. The content type yields "jpg", but a .JPEG URL keeps "jpeg".
  const Case cases[] = {
      {"https://h/a", "IMAGE/PNG; charset=binary", "png"},
      {"https://h/a.png", "image/webp", "webp"},
      {"https://h/a", "image/jpeg", "jpg"},
      {"https://h/a", "image/jpg", "jpg"},
      {"https://h/a", "image/gif", "gif"},
      {"https://h/a.JPEG", "", "jpeg"},
      {"https://h/a.gif", "text/html", "gif"},
      {"https://h/a.b.WebP", "", "webp"},
      {"https://h/a.jpg?name=b.png", "", "jpg"},
      {"https://h/a", "image/svg+xml", "bin"},
      {"https://h/a.tiff", "", "bin"},
      {"https://h/.png", "", "bin"},
      {"https://h/dir.png/", "", "bin"},
      {"https://h/", "", "bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extension_for_content_type(c.url, c.content_type), c.extension) << c.url << " " << c.content_type;
}

// The values are positional, so they must follow the member order of the record, which is also the
// order of the written JSON keys and of the array form.
CacheMetadata sample_metadata() {
  return {"https://cdn.example.com/u/1.png?v=2", "v2", "image/png", "png", 1234, 1700000000, 1700000000, 1700000500};
}

TEST(AssetCacheMetadataTest, FileBytesArePrettyInFixedOrderWithoutFinalNewline) {
  EXPECT_EQ(cache_metadata_text(sample_metadata()),
            "{\n"
            "  \"sourceUrl\": \"https://cdn.example.com/u/1.png?v=2\",\n"
            "  \"sourceVersion\": \"v2\",\n"
            "  \"contentType\": \"image/png\",\n"
            "  \"fileExtension\": \"png\",\n"
            "  \"sizeBytes\": 1234,\n"
            "  \"createdAt\": 1700000000,\n"
            "  \"updatedAt\": 1700000000,\n"
            "  \"lastAccessAt\": 1700000500\n"
            "}");
  // The write goes through a real file to show that the bytes on disk equal the text function's
  // output and that reading them gives an equal record.
  TempDir dir;
  ASSERT_TRUE(write_cache_metadata(dir / "k.json", sample_metadata()).ok());
  EXPECT_EQ(read_file(dir / "k.json"), cache_metadata_text(sample_metadata()));
  auto back = read_cache_metadata(dir / "k.json");
  // The result has two layers: the outer one says the read worked, the inner optional says a
  // record was there. Both have to be checked before the double dereference below.
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, sample_metadata());
}

TEST(AssetCacheMetadataTest, ReadingAcceptsAnyOrderExtrasAndTheArrayForm) {
  TempDir dir;
  // The object form is matched by key, so order does not matter and the unknown "note" is ignored.
  // The array form has no keys and depends on position: eight values in the order the writer uses.
  const char* accepted[] = {
      R"({"lastAccessAt":1700000500,"updatedAt":1700000000,"createdAt":1700000000,"sizeBytes":1234,
          "fileExtension":"png","contentType":"image/png","sourceVersion":"v2",
          "sourceUrl":"https://cdn.example.com/u/1.png?v=2","note":{"x":[1]}})",
      R"(["https://cdn.example.com/u/1.png?v=2","v2","image/png","png",1234,1700000000,1700000000,1700000500])",
  };
  for (const char* text : accepted) {
    write_file(dir / "k.json", text);
    auto record = read_cache_metadata(dir / "k.json");
    ASSERT_TRUE(record.ok()) << text << ": " << record.error().full();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ(**record, sample_metadata());
  }
}

TEST(AssetCacheMetadataTest, InvalidRecordsAreRefused) {
  TempDir dir;
  const std::string good = cache_metadata_text(sample_metadata());
  // Each bad record differs from a good one in one place, so a refusal can be put down to that
  // change. The search text must match the writer's layout exactly; if it is not found, replace()
  // throws std::out_of_range, so a changed layout cannot leave a case testing the good record by
  // accident.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The first case removes the preceding comma along with the member, which keeps the text valid
  // JSON and tests the missing field alone. Sizes must be whole, non-negative numbers, not
  // strings, and a repeated key is refused instead of one value winning. An extension holding
  // slashes is refused because it becomes part of a file name. The arrays have seven and nine
  // values where exactly eight are needed.
  const std::string refused[] = {
      replaced(",\n  \"lastAccessAt\": 1700000500", ""),
      replaced("\"sizeBytes\": 1234", "\"sizeBytes\": 1234, \"sizeBytes\": 5"),
      replaced("\"sizeBytes\": 1234", "\"sizeBytes\": -1"),
      replaced("\"sizeBytes\": 1234", "\"sizeBytes\": 12.5"),
      replaced("\"sizeBytes\": 1234", "\"sizeBytes\": \"1234\""),
      replaced("\"sourceVersion\": \"v2\"", "\"sourceVersion\": null"),
      replaced("\"fileExtension\": \"png\"", "\"fileExtension\": \"png/../../../victim\""),
      R"(["u","v","t","png",1,2,3])",
      R"(["u","v","t","png",1,2,3,4,5])",
      "{",
      "",
  };
  for (const auto& text : refused) {
    write_file(dir / "k.json", text);
    auto record = read_cache_metadata(dir / "k.json");
    ASSERT_FALSE(record.ok()) << text;
    // Every refusal carries the same short message; the specific cause is only in the full text,
    // which the check after the loop reads for one missing member.
    EXPECT_EQ(record.error().message(), "parse app cache metadata") << text;
  }
  write_file(dir / "k.json", replaced(",\n  \"lastAccessAt\": 1700000500", ""));
  EXPECT_NE(read_cache_metadata(dir / "k.json").error().full().find("lastAccessAt"), std::string::npos);
}

// Callers can treat a missing file as "not cached yet", because it comes back as success with an
// empty optional. Only a file that exists but cannot be read is an error.
TEST(AssetCacheMetadataTest, MissingFileIsNoRecordAndUnreadableOneIsAnError) {
  TempDir dir;
  auto missing = read_cache_metadata(dir / "absent.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A folder under the record's name exists but has no bytes to read, so it triggers the read
  // failure without relying on permission bits. The message says "read", not "parse", because no
  // text was ever obtained.
  fs::create_directories(dir / "folder.json");
  auto unreadable = read_cache_metadata(dir / "folder.json");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read app cache metadata");
}

// The function takes the parent folder and adds the cache root itself. Files and metadata sit
// under the category, while partials sit directly under the root, beside the categories.
TEST(AssetCacheDirsTest, CreatesCategoryFoldersAndSharedPartials) {
  TempDir dir;
  auto dirs = app_cache_dirs(dir.path(), "avatars");
  ASSERT_TRUE(dirs.ok()) << dirs.error().full();
  EXPECT_EQ(dirs->root, dir / ".velmora-app-cache");
  EXPECT_EQ(dirs->files, dir / ".velmora-app-cache" / "avatars" / "files");
  EXPECT_EQ(dirs->metadata, dir / ".velmora-app-cache" / "avatars" / "metadata");
  EXPECT_EQ(dirs->partials, dir / ".velmora-app-cache" / "partials");
  for (const auto& p : {dirs->files, dirs->metadata, dirs->partials}) EXPECT_TRUE(fs::is_directory(p)) << p;

  // A plain file where the category folder should be stops the first step.
  write_file(dir / ".velmora-app-cache" / "blocked", "x");
  auto blocked = app_cache_dirs(dir.path(), "blocked");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "create app cache file directory");
}

TEST(AssetCacheFilesTest, RemovingAKeyLeavesKeysThatOnlyShareItsStart) {
  TempDir dir;
  // An entry's files are those named by the key followed by a dot. That takes k.png and k.jpg,
  // whatever the extension, but leaves kx.png, k-other.png and the bare "k", which has no dot
  // after the key.
  for (const char* name : {"k.png", "k.jpg", "k-other.png", "kx.png", "other.png", "k"}) write_file(dir / name, "x");
  ASSERT_TRUE(remove_entry_files(dir.path(), "k").ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"k", "k-other.png", "kx.png", "other.png"}));
  // Removing from a folder that does not exist succeeds: there is nothing left to remove.
  EXPECT_TRUE(remove_entry_files(dir / "missing", "k").ok());
}

// The fixture only works out the root path and does not create it. The tests rely on this: one
// puts a link at that path and another needs it to be absent. The member dir must stay declared
// before root, whose initialiser uses it.
class AssetCacheWalkTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / ".velmora-app-cache";

  // The recorded size and the bytes are independent, so a test can make the record disagree with
  // the file. Passing no bytes leaves a record without its file. A failed ASSERT in here returns
  // only from this helper, not from the calling test.
  void add(const std::string& category, const std::string& key, const std::string& extension, uint64_t recorded_size,
           uint64_t last_access, std::optional<std::string> bytes) {
    ASSERT_TRUE(app_cache_dirs(dir.path(), category).ok());
    CacheMetadata m{"https://h/" + key, "", "", extension, recorded_size, 1, 1, last_access};
    ASSERT_TRUE(write_cache_metadata(root / category / "metadata" / (key + ".json"), m).ok());
    if (bytes) write_file(root / category / "files" / (key + "." + extension), *bytes);
  }
};

TEST_F(AssetCacheWalkTest, ListsCompleteEntriesAndDropsRecordsWhoseFileIsGone) {
  add("avatars", "present", "png", 999, 50, std::string(10, 'p'));  // length on disk wins over the record
  add("avatars", "gone", "png", 5, 60, std::nullopt);
  add("covers", "other", "gif", 3, 70, std::string(3, 'g'));
  // This pair has a file but a record that cannot be parsed. The walk must neither list it nor
  // delete the record, since it cannot tell what the record says.
  write_file(root / "avatars" / "metadata" / "broken.json", "{not json");
  write_file(root / "avatars" / "files" / "broken.png", "b");
  write_file(root / "avatars" / "files" / "orphan.png", "o");  // a file without a record is never listed
  write_file(root / "partials" / "present.png.partial", "half");
  fs::create_directories(root / "lonely" / "files");  // no metadata folder: not a category
  // If the walk followed this link, covers would be seen twice and the count below would be three
  // instead of two.
  fs::create_directory_symlink(root / "covers", root / "linked");

  std::vector<AppCacheEntry> entries;
  ASSERT_TRUE(walk_app_cache(root, entries).ok());
  // The access times 50 and 70 give the two entries a known order, whatever order the folders were
  // read in.
  std::sort(entries.begin(), entries.end(),
            [](const AppCacheEntry& a, const AppCacheEntry& b) { return a.last_access_at < b.last_access_at; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].file_path, root / "avatars" / "files" / "present.png");
  EXPECT_EQ(entries[0].metadata_path, root / "avatars" / "metadata" / "present.json");
  // The file holds 10 bytes although its record says 999, so the size comes from the disk.
  EXPECT_EQ(entries[0].size_bytes, 10u);
  EXPECT_EQ(entries[0].last_access_at, 50u);
  EXPECT_EQ(entries[1].file_path, root / "covers" / "files" / "other.gif");

  // The walk is not read-only: it deletes a record whose file is missing.
  EXPECT_FALSE(fs::exists(root / "avatars" / "metadata" / "gone.json"));
  EXPECT_TRUE(fs::exists(root / "avatars" / "metadata" / "broken.json"));  // unreadable records stay
  EXPECT_TRUE(fs::exists(root / "avatars" / "files" / "orphan.png"));
  EXPECT_TRUE(fs::exists(root / "partials" / "present.png.partial"));
}

// A prune walks and removes through one open root. A folder swapped for a link to a copy outside
// between the walk and the removal is never followed: the entry is left, and the copy is untouched.
TEST_F(AssetCacheWalkTest, RemovalThroughTheOpenRootNeverFollowsALinkSwappedInAfterTheWalk) {
  // The empty string stands for the cache root itself; the others are the folders below it that
  // lead to an entry's file and record.
  const char* levels[] = {"", "avatars", "avatars/files", "avatars/metadata"};
  for (const char* folder : levels) {
    SCOPED_TRACE(std::string("link swapped in at '") + folder + "'");
    // Each pass starts from a fresh cache and a fresh copy. The += works on a temporary path and
    // adds no separator, so it names a sibling of the root and leaves root itself unchanged.
    fs::remove_all(dir / "outside");
    fs::remove_all(root);
    fs::remove_all(fs::path(root) += ".moved");
    add("avatars", "old", "png", 1, 5, std::string("inside"));
    // The parent has to exist first, because the recursive copy creates the target folder but not
    // the folders above it.
    fs::create_directories(dir / "outside");
    fs::copy(root, dir / "outside" / ".velmora-app-cache", fs::copy_options::recursive);
    // The empty case returns the path as it is, because joining an empty string would add a
    // trailing slash, and appending ".moved" would then name something inside the root instead of
    // a sibling.
    auto level = [folder](const fs::path& cache_root) { return *folder ? cache_root / folder : cache_root; };

    // The root must be opened before the swap, and the same handle used for both the walk and the
    // removal. Opening it again afterwards would go through the link.
    auto opened = open_app_cache_root(root);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    std::vector<AppCacheEntry> entries;
    ASSERT_TRUE(walk_app_cache(*opened, entries).ok());
    ASSERT_EQ(entries.size(), 1u);

    fs::path aside = level(root);
    aside += ".moved";
    // The real folder keeps its contents under the new name while a link to the matching outside
    // folder takes its old one, so the entry's paths now lead to the copy.
    fs::rename(level(root), aside);
    fs::create_directory_symlink(level(dir / "outside" / ".velmora-app-cache"), level(root));

    // The root itself is held open, so a swapped root changes nothing: the entry goes from the
    // folder that was opened. Below it every level is opened again and a link there is refused.
    EXPECT_EQ(remove_app_cache_entry(*opened, entries[0]), !*folder);
    EXPECT_EQ(read_file(dir / "outside" / ".velmora-app-cache" / "avatars" / "files" / "old.png"), "inside");
    EXPECT_TRUE(fs::exists(dir / "outside" / ".velmora-app-cache" / "avatars" / "metadata" / "old.json"));
    if (!*folder) {
      EXPECT_FALSE(fs::exists(aside / "avatars" / "files" / "old.png"));
    }
    // Removing a link deletes only the link and not what it points to, so the real folder can take
    // its name back.
    fs::remove(level(root));
    fs::rename(aside, level(root));
  }
}

// Two cases share one outside folder holding a leftover temporary file: first the root itself is a
// link to it, then a link inside a real root points at it. The file must survive both sweeps.
TEST_F(AssetCacheWalkTest, LinkedRootIsRefusedAndLeftoversAreSweptOnlyInsideTheCache) {
  fs::create_directories(dir / "outside" / "avatars" / "metadata");
  write_file(dir / "outside" / "avatars" / "metadata" / ".k.json.tmp-abc123", "old token");
  fs::create_directory_symlink(dir / "outside", root);
  std::vector<AppCacheEntry> entries;
  EXPECT_EQ(walk_app_cache(root, entries).error().message(), "read app cache root");
  remove_app_cache_leftovers(dir.path());
  EXPECT_TRUE(fs::exists(dir / "outside" / "avatars" / "metadata" / ".k.json.tmp-abc123"));

  // This removes only the link, so the outside folder is still there for the second half. The root
  // must be free before add() can create a real one.
  fs::remove(root);
  add("avatars", "k", "png", 1, 5, std::string("x"));
  write_file(root / "avatars" / "metadata" / ".k.json.tmp-abc123", "half");
  // The linked folder has the same metadata layout as a category, so a sweep that followed links
  // would find and delete the leftover in it.
  fs::create_directory_symlink(dir / "outside" / "avatars", root / "linked");
  remove_app_cache_leftovers(dir.path());
  EXPECT_FALSE(fs::exists(root / "avatars" / "metadata" / ".k.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(root / "avatars" / "metadata" / "k.json"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "avatars" / "metadata" / ".k.json.tmp-abc123"));
}

// An absent root is an error here, unlike an absent metadata file or entry folder, which both
// count as success.
TEST_F(AssetCacheWalkTest, MissingRootIsAnError) {
  std::vector<AppCacheEntry> entries;
  auto walked = walk_app_cache(root, entries);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().message(), "read app cache root");
}

}  // namespace
}  // namespace velmora::core
