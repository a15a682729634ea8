// Deletions and renames in the drive folder, through the in-process layer, and the jobs they queue.
#include "drive/placeholders/src/provider/change_callbacks.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "platform/linux/placeholder_folder.h"
#include "tests/provider/provider_world.h"

namespace velmora::provider {
namespace {

using testing::ProviderWorld;

// SetUp stores two folders and three files, then starts the world so that they stand on disk
// before a test changes them. Each test gets its own world, so the job queue holds nothing from
// another test.
class ChangeCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first argument is the item id and the third the name on disk. Jobs are matched by id, so
    // "Docs/inner.bin" on disk is expected back as item "inner". A parent of nullopt puts the
    // entry at the drive root.
    world.add_folder("docs", std::nullopt, "Docs");
    world.add_folder("trash", std::nullopt, "Trash");
    world.add_file("top", std::nullopt, "top.bin", 3);
    world.add_file("inner", "docs", "inner.bin", 3);
    world.add_file("trashed", "trash", "old.bin", 3);
    ASSERT_EQ(world.start(), std::nullopt);
  }
  std::filesystem::path at(const std::string& relative) const { return world.drive_root() / relative; }

  ProviderWorld world;
};

// Holds the job fields that differ between rows. The parent id, payload and state are the same for
// each expected job and are checked as constants in the test body.
struct ExpectedJob {
  core::MutationType type;
  std::string item_id;
  std::string local_path;  // below the drive root
  // Set for a rename, to the new last path component; a deletion carries none.
  std::optional<std::string> remote_name;
};

// Both paths are relative to the drive root. A row without a job still expects the change to
// succeed on disk.
struct ChangeCase {
  const char* name;
  std::string from;
  std::string to;  // empty: a deletion
  std::optional<ExpectedJob> job;
};

class ChangeCallbackTable : public ChangeCallbacks, public ::testing::WithParamInterface<ChangeCase> {};

// Makes the change through the in-process layer, checks the disk, then reads the queue without
// polling.
TEST_P(ChangeCallbackTable, QueuesTheJobAndLetsTheChangeGoAhead) {
  const auto& c = GetParam();
  if (c.to.empty()) {
    ASSERT_TRUE(world.in_process->delete_entry(at(c.from)).ok());
  } else {
    ASSERT_TRUE(world.in_process->rename_entry(at(c.from), at(c.to)).ok());
    EXPECT_TRUE(std::filesystem::exists(at(c.to)));
  }
  EXPECT_FALSE(std::filesystem::exists(at(c.from)));
  auto jobs = world.jobs();
  // The disk checks above have already passed here, so an empty queue means the change went ahead
  // unsent, not that it was refused.
  if (!c.job) {
    EXPECT_TRUE(jobs.empty());
    return;
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].type, c.job->type);
  EXPECT_EQ(jobs[0].item_id, std::optional<std::string>(c.job->item_id));
  // A rename's job points at where the entry now is: "top.bin" to "renamed.bin" expects the drive
  // root plus "renamed.bin". A deletion's job keeps the old path.
  EXPECT_EQ(jobs[0].local_path, at(c.job->local_path).string());
  EXPECT_EQ(jobs[0].remote_name, c.job->remote_name);
  EXPECT_EQ(jobs[0].remote_parent_id, std::nullopt);
  EXPECT_EQ(jobs[0].payload_json, "{}");
  EXPECT_EQ(jobs[0].state, core::MutationState::Pending);
}

// The name of each row becomes the last part of its test's name, so it must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Jobs, ChangeCallbackTable,
    ::testing::Values(
        ChangeCase{"delete_file", "Docs/inner.bin", "",
                   ExpectedJob{core::MutationType::Delete, "inner", "Docs/inner.bin", std::nullopt}},
        ChangeCase{"delete_in_trash", "Trash/old.bin", "", std::nullopt},
        ChangeCase{"rename", "top.bin", "renamed.bin",
                   ExpectedJob{core::MutationType::Rename, "top", "renamed.bin", "renamed.bin"}},
        // A move to another folder is sent by the scan (the rename route carries no folder), and a
        // move into Trash is the program's own soft-trash or reads as a deletion there.
        ChangeCase{"move_to_another_folder", "top.bin", "Docs/top.bin", std::nullopt},
        ChangeCase{"rename_into_trash", "Docs/inner.bin", "Trash/inner.bin", std::nullopt},
        ChangeCase{"rename_folder", "Docs", "Papers",
                   ExpectedJob{core::MutationType::Rename, "docs", "Papers", "Papers"}},
        // A name the service cannot hold, or one the drive keeps at the top, is never sent: the item
        // keeps its name there and the scan reports the entry.
        ChangeCase{"rename_to_a_name_held_nowhere_else", "top.bin", "top:1.bin", std::nullopt},
        ChangeCase{"rename_to_a_trailing_dot", "Docs/inner.bin", "Docs/inner.", std::nullopt},
        ChangeCase{"rename_folder_to_a_kept_name", "Docs", "folders", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is written straight to disk and matches no stored item, so neither its rename nor its
// deletion has anything to tell the service.
TEST_F(ChangeCallbacks, UsersOwnEntriesChangeWithoutJobs) {
  velmora::testing::write_file(at("mine.txt"), "mine");
  ASSERT_TRUE(world.in_process->rename_entry(at("mine.txt"), at("ours.txt")).ok());
  ASSERT_TRUE(world.in_process->delete_entry(at("ours.txt")).ok());
  EXPECT_TRUE(world.jobs().empty());
}

// The temporary file carries the same identity as the file it replaces, so identity alone would
// make this look like a rename of item "inner" to "inner.bin".
TEST_F(ChangeCallbacks, ADownloadsTemporaryFileMovedIntoPlaceQueuesNoJob) {
  const auto temp = at("Docs/.~kossam-0b5e7f3c-1d2a-4c4e-9a57-0c0ffee00001.part");
  velmora::testing::write_file(temp, "new bytes");
  // The 5 is the length of "inner" without its terminating zero; flags of 0 create the attribute
  // or replace it.
  ASSERT_EQ(setxattr(temp.c_str(), platform::kIdentityAttribute, "inner", 5, 0), 0);
  ASSERT_TRUE(world.in_process->rename_entry(temp, at("Docs/inner.bin")).ok());
  EXPECT_TRUE(world.jobs().empty());
}

struct IdentityCase {
  const char* name;
  std::string identity;
};

class BrokenIdentity : public ChangeCallbacks, public ::testing::WithParamInterface<IdentityCase> {};

// Two files are damaged because one is used for the rename and the other for the deletion, which
// have opposite outcomes.
TEST_P(BrokenIdentity, DeletionGoesAheadUnqueuedAndRenameIsRefused) {
  const auto& value = GetParam().identity;
  for (const char* name : {"top.bin", "Docs/inner.bin"}) {
    // The length is passed explicitly, so the "missing" row leaves the attribute present with zero
    // bytes rather than removing it.
    ASSERT_EQ(::lsetxattr(at(name).c_str(), platform::kIdentityAttribute, value.data(), value.size(), 0), 0);
  }
  // An unanswered rename would leave the mover waiting; it is refused at once instead.
  EXPECT_FALSE(world.in_process->rename_entry(at("top.bin"), at("other.bin")).ok());
  EXPECT_TRUE(std::filesystem::exists(at("top.bin")));
  ASSERT_TRUE(world.in_process->delete_entry(at("Docs/inner.bin")).ok());
  EXPECT_FALSE(std::filesystem::exists(at("Docs/inner.bin")));
  EXPECT_TRUE(world.jobs().empty());
}

INSTANTIATE_TEST_SUITE_P(Identities, BrokenIdentity,
                         ::testing::Values(IdentityCase{"missing", ""}, IdentityCase{"not_utf8", "\xff\xfe"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChangeCallbacks, ListingAFolderIsAnsweredAndShowsOnlyWhatTheRefreshMade) {
  auto names = world.in_process->list_directory(at("Docs"));
  ASSERT_TRUE(names.ok()) << names.error().full();
  EXPECT_EQ(*names, std::vector<std::string>{"inner.bin"});
}

// The good identity is seven bytes, as its last letter takes two. A null pointer with a length and
// a real pointer with length 0 give the same error.
TEST(FileIdentity, DecodesOnlyPresentUtf8) {
  const std::string good = "item-\xc3\xa9";
  auto decoded = decode_file_identity(reinterpret_cast<const uint8_t*>(good.data()), good.size());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, good);
  EXPECT_EQ(decode_file_identity(nullptr, 4).error().full(), "CFAPI callback has no file identity");
  EXPECT_EQ(decode_file_identity(reinterpret_cast<const uint8_t*>(good.data()), 0).error().full(),
            "CFAPI callback has no file identity");
  // A lead byte whose continuation byte is absent, so the sequence is cut short.
  const std::string bad = "\xc3";
  EXPECT_EQ(decode_file_identity(reinterpret_cast<const uint8_t*>(bad.data()), 1).error().message(),
            "decode CFAPI file identity");
}

// A path that is null or not valid UTF-8 becomes an empty string; bad bytes are not replaced,
// since that would name a different file.
TEST(FileIdentity, PathTextsAreStrict) {
  EXPECT_EQ(strict_path_text(nullptr), "");
  EXPECT_EQ(strict_path_text("/home/u/Kossam/a\xff"), "");
  EXPECT_EQ(strict_path_text("/home/u/Kossam/\xc3\xa9"), "/home/u/Kossam/\xc3\xa9");
}

}  // namespace
}  // namespace velmora::provider
