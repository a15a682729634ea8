// The generated asset table over the fixture folder, the perfect-hash layout, and table reads.
#include "desktop/src/assets/asset_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "desktop/src/assets/embedded_assets.h"
#include "desktop/src/assets/perfect_hash.h"
#include "tests/desktop/hand_built_asset_table.h"
#include "tests/support/temp_dir.h"

// Holds the generated asset table against the folder it was made from, runs the generator itself,
// and tries the look-up on damaged bodies and the perfect hash on its own. The fixture files are
// read at run time, so the folder and the built table must match. run_generator starts the
// generator as a child process, and hand-built tables supply bodies that a sound table would not
// have.
extern char** environ;

namespace velmora::desktop {
EmbeddedAssetTable fixture_asset_table();

namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;

const fs::path kFixture = fs::path(KOSSAM_SOURCE_DIR) / "tests/desktop/fixtures/asset_dist";

// Every file of the fixture folder by its key.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (entry.is_regular_file()) {
      // The key is a slash and the path below the fixture folder, with forward slashes whatever
      // the platform: react-app/empty.txt becomes /react-app/empty.txt.
      files["/" + fs::relative(entry.path(), kFixture).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// The window size a brotli stream declares in its first bits (RFC 7932, section 9.1).
int brotli_window_bits(std::string_view stream) {
  // Needs at least one byte; the caller rules out an empty body first.
  unsigned bits = static_cast<unsigned char>(stream[0]);
  if (stream.size() > 1) bits |= static_cast<unsigned>(static_cast<unsigned char>(stream[1])) << 8;
  if ((bits & 1) == 0) return 16;
  unsigned n = (bits >> 1) & 7;
  // Bits 1 to 3, when not zero, add to 17: a first byte of 0x0B has bit 0 set and 5 in these bits,
  // which gives 22.
  if (n != 0) return 17 + static_cast<int>(n);
  n = (bits >> 4) & 7;
  return n == 1 ? 17 : (n == 0 ? 17 : 8 + static_cast<int>(n));
}

TEST(GeneratedAssetTable, HoldsEveryFixtureFileUnderItsKeyWithItsBytes) {
  EmbeddedAssetTable table = fixture_asset_table();
  auto files = fixture_files();
  ASSERT_EQ(table.assets->size(), files.size());
  // Keys are compared as sets, because the order in which iterate() gives the entries need not be
  // that of the files. Equal sets also rule out extra keys, which looking up the files would not
  // reveal.
  std::set<std::string> slot_keys;
  for (const auto& entry : table.iterate()) slot_keys.insert(std::string(entry.key));
  std::set<std::string> file_keys;
  for (const auto& [key, bytes] : files) {
    file_keys.insert(key);
    auto got = table.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;  // CR LF kept, empty files present
  }
  EXPECT_EQ(slot_keys, file_keys);
  EXPECT_TRUE(table.get("/react-app/empty.txt").has_value());
}

TEST(GeneratedAssetTable, AbsentKeysGiveNothing) {
  EmbeddedAssetTable table = fixture_asset_table();
  // get() matches the key exactly: it adds no leading slash, folds no case and tries no index
  // page. The search for an index page belongs to the serving of page requests.
  for (std::string_view key : {"", "/", "index.html", "/INDEX.HTML", "/Index.html", "/index.html/",
                               "/index.htm", "/react-app", "/react-app/", "//index.html", "/nothing/here.js"}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
}

TEST(GeneratedAssetTable, IdenticalFilesShareOneStoredBody) {
  EmbeddedAssetTable table = fixture_asset_table();
  std::map<std::string_view, std::string_view> stored;
  for (const auto& entry : table.iterate()) stored[entry.key] = entry.compressed;
  auto same_body = [&](std::string_view a, std::string_view b) {
    // Compares address and length, not content, so it holds just when two keys refer to the same
    // stored bytes.
    return stored.at(a).data() == stored.at(b).data() && stored.at(a).size() == stored.at(b).size();
  };
  EXPECT_TRUE(same_body("/icons/3d/mail.webp", "/react-app/icons/3d/mail.webp"));
  EXPECT_TRUE(same_body("/icons/app/icon.png", "/react-app/favicon.ico"));
  EXPECT_TRUE(same_body("/icons/app/icon.png", "/react-app/logo.png"));
  // Two different files, to show that the check can also come out false.
  EXPECT_FALSE(same_body("/react-app/icons/3d/mail.webp", "/react-app/icons/3d/trash-can.webp"));
  EXPECT_EQ(*table.get("/icons/3d/mail.webp"), *table.get("/react-app/icons/3d/mail.webp"));
}

TEST(GeneratedAssetTable, BodiesAreBrotliStreamsWithA22BitWindow) {
  EmbeddedAssetTable table = fixture_asset_table();
  for (const auto& entry : table.iterate()) {
    ASSERT_FALSE(entry.compressed.empty()) << entry.key;
    EXPECT_EQ(brotli_window_bits(entry.compressed), 22) << entry.key;
  }
}

TEST(GeneratedAssetTable, ScriptHashesAreOfTheLfFormInComponentOrder) {
  EmbeddedAssetTable table = fixture_asset_table();
  // "/lib/a/x.js" sorts before "/lib/a-b/x.js" by components, although "-" < "/" as bytes.
  const std::vector<PolicyHash> expected = {
      {PolicyHashKind::script, "'sha256-+/vPFSKA9EkyTetR9gdo2NqGpHhxWikp6ipd4xasw7M='"},  // /assets/crlf.js
      {PolicyHashKind::script, "'sha256-Gq1r293VQH2JF5QUSK54bXY/XY/4ig6DWEdSReuu3ac='"},  // /assets/lone-cr.js
      {PolicyHashKind::script, "'sha256-Af3U/kAcA7MYGZec5u1qXUYlyzDSxz0RZZI+8jbSZnM='"},  // /lib/a/x.js
      {PolicyHashKind::script, "'sha256-9ttwJEPKwzOK3poe9CivggMFIYeIp4fFKF9G49Mo/kQ='"},  // /lib/a-b/x.js
      {PolicyHashKind::script, "'sha256-/vkYByon0A1KxzVGsIfkiEtH0SDx3WmZuQXOiIgA+Rc='"},  // /react-app/static/js/main.js
  };
  EXPECT_EQ(std::vector<PolicyHash>(table.script_hashes.begin(), table.script_hashes.end()), expected);
  // Two quotes, the 7 characters of "sha256-" and the 44 of a 32-byte digest in base64 make 53.
  for (const auto& hash : table.script_hashes) EXPECT_EQ(hash.text.size(), 53u);
  // The CR LF script's hash is not that of the bytes get() returns ("FDDq..." is).
  EXPECT_NE(expected[0].text, "'sha256-FDDqGULDTKGb5IaOnHIzhdslgXLpdhRbnze4+tDCrB0='");
  // Every page gets the same list; no page has hashes of its own.
  EXPECT_EQ(table.page_hashes_for("/index.html"), expected);
  EXPECT_EQ(table.page_hashes_for("/react-app/index.html"), expected);
}

TEST(ProgramAssetTable, ServesTheWidgetEntryPage) {
  // This is the table built into the program and not the fixture, so the check is loose: the page
  // exists and contains the id "app".
  EmbeddedAssetTable table = embedded_asset_table();
  auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("id=\"app\""), std::string::npos);
}

// Runs the generator binary with the given arguments; its exit status.
int run_generator(std::vector<std::string> args) {
  // The program path goes in before the pointers are taken, since inserting moves the strings and
  // would leave earlier pointers stale.
  args.insert(args.begin(), KOSSAM_ASSET_GENERATOR);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, as does one that could not be started, so 0 means a normal
  // and successful end.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AssetTableGenerator, SameFolderGivesTheSameSourceAndAMissingFolderFails) {
  velmora::testing::TempDir dir;
  // The two runs differ in the output path alone, so neither that path nor the time of the run may
  // get into the generated source.
  ASSERT_EQ(run_generator({"--input", kFixture.string(), "--output", (dir / "a.cpp").string(), "--function", "f"}), 0);
  ASSERT_EQ(run_generator({"--input", kFixture.string(), "--output", (dir / "b.cpp").string(), "--function", "f"}), 0);
  EXPECT_EQ(read_file(dir / "a.cpp"), read_file(dir / "b.cpp"));
  EXPECT_NE(read_file(dir / "a.cpp").find("EmbeddedAssetTable f()"), std::string::npos);

  EXPECT_NE(run_generator({"--input", (dir / "absent").string(), "--output", (dir / "c.cpp").string(), "--function", "f"}), 0);
  // A failed run must not leave an output file that could be taken for a good one.
  EXPECT_FALSE(fs::exists(dir / "c.cpp"));
}

TEST(AssetTableGenerator, AnEmptyFolderGivesAnEmptyTable) {
  velmora::testing::TempDir dir;
  fs::create_directory(dir / "dist");
  ASSERT_EQ(run_generator({"--input", (dir / "dist").string(), "--output", (dir / "t.cpp").string(), "--function", "f"}), 0);
  // An empty folder is valid input, unlike a missing one, and gives a table with no slots.
  EXPECT_NE(read_file(dir / "t.cpp").find("kAssets{0ULL, {}, {}}"), std::string::npos);
}

TEST(EmbeddedAssetTableGet, BodiesThatAreNotOneCompleteStreamOfTheRecordedSizeGiveNothing) {
  const std::string text = "console.log('ok');\n";
  const std::string good = testing::brotli(text);
  // Apart from /ok.js, each entry spoils one thing. The text is 19 bytes long, so the two wrong
  // sizes are 18 and 20 with the stream intact. /not-brotli.js records its true length, 21, so
  // decoding alone fails. /empty-stream.js shows that zero bytes are not a stream, even with a
  // recorded size of 0; a real empty file has a stored body.
  testing::HandBuiltTable hand({{"/ok.js", good, text.size()},
                                {"/not-brotli.js", "console.log('plain');", 21},
                                {"/truncated.js", good.substr(0, good.size() - 1), text.size()},
                                {"/trailing.js", good + "x", text.size()},
                                {"/longer-than-recorded.js", good, text.size() - 1},
                                {"/shorter-than-recorded.js", good, text.size() + 1},
                                {"/empty-stream.js", "", 0}});
  EmbeddedAssetTable table = hand.table();
  EXPECT_EQ(table.get("/ok.js"), text);
  for (std::string_view key : {"/not-brotli.js", "/truncated.js", "/trailing.js", "/longer-than-recorded.js",
                               "/shorter-than-recorded.js", "/empty-stream.js"}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
}

TEST(EmbeddedAssetTableGet, EmptyAndNullTablesHoldNothing) {
  AssetMap empty{};
  // The extra parentheses keep the macro from splitting its argument at the commas in the braces.
  // A map without slots and a missing map both give an empty result.
  EXPECT_FALSE((EmbeddedAssetTable{&empty, {}, nullptr}.get("/index.html").has_value()));
  EXPECT_FALSE((EmbeddedAssetTable{}.get("/index.html").has_value()));
  EXPECT_TRUE(EmbeddedAssetTable{}.iterate().empty());
  EXPECT_TRUE(EmbeddedAssetTable{}.page_hashes_for("/index.html").empty());
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlotAndTheLookUpFindsIt) {
  for (size_t n : {1u, 2u, 7u, 335u, 2000u}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("/react-app/tinymce/plugins/p" + std::to_string(i) + "/index.js");
    // The views point into keys, so keys must be complete first; a later push_back could move the
    // strings.
    std::vector<std::string_view> views(keys.begin(), keys.end());
    auto layout = build_perfect_hash(views);
    ASSERT_TRUE(layout.ok()) << n;
    std::vector<size_t> slots = layout->slot_of_key;
    std::sort(slots.begin(), slots.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(slots[i], i);  // a permutation: one key per slot
    for (size_t i = 0; i < n; ++i) {
      // The look-up has just the key, the seed, the displacements and n to work from, and must
      // arrive at the slot the builder assigned. n has to be the number of keys used for the
      // build.
      EXPECT_EQ(perfect_hash_slot(perfect_hash_key(keys[i], layout->seed), layout->displacements, n),
                layout->slot_of_key[i]);
    }
  }
}

TEST(PerfectHash, RepeatedKeysAreRefused) {
  // Equal keys hash alike under any one seed, so no layout could separate them; the builder has to
  // report an error instead.
  std::vector<std::string_view> keys = {"/a", "/b", "/a"};
  auto layout = build_perfect_hash(keys);
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().message(), "perfect hash keys are not unique");
}

}  // namespace
}  // namespace velmora::desktop
