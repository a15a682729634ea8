// What an upload's journal tells of where it went, and a placeholder's content dropped for a new
// version, on real files.
#include "drive/sync/agreed_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "drive/sync/drive_folder.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;

TEST(SentPayload, TheFolderAnUploadWentIntoOrNoneWhenThePayloadCannotTell) {
  struct Case {
    const char* payload;
    std::optional<std::string> folder;
  } cases[] = {
      {R"({"sha256":"aa","folderId":"d-1"})", "d-1"},
      {R"({"sha256":"aa"})", ""},  // sent to the top
      {R"({"sha256":"aa","folderId":""})", ""},
      {R"({"sha256":"aa","folderId":null})", std::nullopt},
      {R"({"sha256":"aa","folderId":7})", std::nullopt},
      {R"({"sha256":"aa","folderId":["d-1"]})", std::nullopt},
      {R"(["d-1"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_payload_folder(c.payload), c.folder) << c.payload;
}

bool dehydrated(const std::filesystem::path& path) {
  return platform::has_attribute(path, platform::kDehydratedAttribute);
}

// The pull drops a placeholder's content when the service lists a new version; what stands at that
// name when it does so is what counts. A file the user saved over it since (written aside and renamed
// into place) carries no mark of the layer: it keeps its bytes, and the drop fails. So does a placeholder
// written in place since the decision looked at it: its stamp is no longer the one the drop was given.
TEST(DropLocalContent, EmptiesOnlyAnEntryStillMarkedAsAPlaceholder) {
  SyncWorld world;
  const auto shown = world.root() / "shown.txt";
  SyncWorld::make_placeholder(shown);
  SyncWorld::write(shown, "old bytes");  // fetched whole: the mark stays
  const auto saved = world.root() / "saved.txt";
  SyncWorld::make_placeholder(saved);
  SyncWorld::write(world.root() / ".saved.txt.tmp", "the user's own");
  std::filesystem::rename(world.root() / ".saved.txt.tmp", saved);

  auto folder = FolderHandle::open(world.root());
  ASSERT_TRUE(folder.ok()) << folder.error().full();
  const auto seen = read_local_stamp(*folder, "shown.txt");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(drop_local_content(*folder, "shown.txt", 12, *seen).ok());
  EXPECT_EQ(std::filesystem::file_size(shown), 12u);
  EXPECT_EQ(velmora::testing::read_file(shown), std::string(12, '\0'));
  EXPECT_TRUE(dehydrated(shown));

  EXPECT_FALSE(drop_local_content(*folder, "saved.txt", 12, *read_local_stamp(*folder, "saved.txt")).ok());
  EXPECT_EQ(velmora::testing::read_file(saved), "the user's own");
  EXPECT_FALSE(dehydrated(saved));

  const auto written = world.root() / "written.txt";
  SyncWorld::make_placeholder(written);
  SyncWorld::write(written, "old bytes");
  const auto before = read_local_stamp(*folder, "written.txt");
  ASSERT_TRUE(before);
  {
    std::ofstream out(written, std::ios::binary | std::ios::app);
    out << ", and the user's";
  }
  EXPECT_FALSE(drop_local_content(*folder, "written.txt", 12, *before).ok());
  EXPECT_EQ(velmora::testing::read_file(written), "old bytes, and the user's");
}

}  // namespace
}  // namespace velmora::core
