// Names through whole cycles on a real folder and a real SQLite file: names that differ only in letter
// case are two entries on both sides, and a name the service's other systems cannot hold, or one the
// drive keeps for itself, stays here, is reported and is never sent or doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "drive/sync/local_scan.h"
#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/drive_sides.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class DriveNames : public ::testing::Test, protected testing::DriveSides {
 protected:
  size_t uploads() const { return drive.requests_to("/desktop/user/uploads").size(); }
};

TEST_F(DriveNames, NamesThatDifferOnlyInCaseMadeHereAreTwoEntriesThere) {
  SyncWorld::write(world.root() / "Note.txt", "upper");
  SyncWorld::write(world.root() / "note.txt", "lower");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs");
  sync();
  sync();
  const Tree expected{{"Docs/", ""},          {"Docs/a.txt", "in Docs"}, {"docs/", ""},
                      {"docs/a.txt", "in docs"}, {"Note.txt", "upper"},     {"note.txt", "lower"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");

  // An edit of one reaches its own item only.
  SyncWorld::write(world.root() / "note.txt", "lower, edited");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs, edited");
  sync();
  sync();
  Tree edited = expected;
  edited["note.txt"] = "lower, edited";
  edited["docs/a.txt"] = "in docs, edited";
  EXPECT_EQ(service(), edited);
  EXPECT_EQ(local(), edited);

  // So does a deletion.
  std::filesystem::remove(world.root() / "Note.txt");
  std::filesystem::remove_all(world.root() / "Docs");
  sync();
  sync();
  const Tree left{{"docs/", ""}, {"docs/a.txt", "in docs, edited"}, {"note.txt", "lower, edited"}};
  EXPECT_EQ(service(), left);
  EXPECT_EQ(local(), left);
}

// The plain folder shows nothing of the service by itself: each file is written here with the
// service's bytes, as a layer's fetch leaves it.
TEST_F(DriveNames, NamesThatDifferOnlyInCaseMadeThereAreTwoEntriesHere) {
  drive.add_folder({"f-upper", "Docs"});
  drive.add_folder({"f-lower", "docs"});
  drive.add_file({"a-upper", "a.txt", "f-upper", "in Docs"});
  drive.add_file({"a-lower", "a.txt", "f-lower", "in docs"});
  drive.add_file({"n-upper", "Note.txt", std::nullopt, "upper"});
  drive.add_file({"n-lower", "note.txt", std::nullopt, "lower"});
  sync();
  EXPECT_EQ(world.rows("SELECT relative_path FROM items ORDER BY relative_path"),
            (std::vector<std::string>{"Docs", "Docs\\a.txt", "Note.txt", "docs", "docs\\a.txt", "note.txt"}));
  const Tree expected{{"Docs/", ""},          {"Docs/a.txt", "in Docs"}, {"docs/", ""},
                      {"docs/a.txt", "in docs"}, {"Note.txt", "upper"},     {"note.txt", "lower"}};
  for (const auto& [path, bytes] : expected)
    if (!path.ends_with("/")) SyncWorld::write(world.root() / path, bytes);
  sync();
  sync();
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");

  // An edit here reaches the one item it belongs to.
  SyncWorld::write(world.root() / "note.txt", "lower, edited");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs, edited");
  sync();
  sync();
  Tree edited = expected;
  edited["note.txt"] = "lower, edited";
  edited["Docs/a.txt"] = "in Docs, edited";
  EXPECT_EQ(local(), edited);
  EXPECT_EQ(service(), edited);
  EXPECT_EQ(uploads(), 2u);
}

// Names a file system of the service's other platforms cannot hold: the pull would show each under a
// cleaned name, a second entry that the scan would send again.
struct OddName {
  std::string name;
  std::string shown;  // as the status quotes it
};

void PrintTo(const OddName& odd, std::ostream* out) { *out << odd.shown; }

class DriveOddNames : public DriveNames, public ::testing::WithParamInterface<OddName> {};

// A file of that name at the top, and a folder of that name (with a file in it) in a folder.
TEST_P(DriveOddNames, StaysHereIsReportedAndIsNeverSent) {
  const std::string& name = GetParam().name;
  SyncWorld::write(world.root() / "ok.txt", "fine");
  SyncWorld::write(world.root() / name, "odd");
  SyncWorld::write(world.root() / "Sub" / name / "inside.txt", "held");
  for (int i = 0; i < 3; ++i) sync();
  EXPECT_EQ(service(), (Tree{{"Sub/", ""}, {"ok.txt", "fine"}}));
  EXPECT_EQ(local(), (Tree{{"ok.txt", "fine"},
                           {name, "odd"},
                           {"Sub/", ""},
                           {"Sub/" + name + "/", ""},
                           {"Sub/" + name + "/inside.txt", "held"}}));
  EXPECT_EQ(uploads(), 1u);
  std::vector<std::string> named{"\"" + GetParam().shown + "\" (other systems cannot hold this name)",
                                 "\"Sub/" + GetParam().shown + "\" (other systems cannot hold this name)"};
  std::sort(named.begin(), named.end());
  EXPECT_EQ(message(), "Kossam is up to date (1 files). 2 names are not synced: " + named[0] + ", " + named[1] + ".");
}

INSTANTIATE_TEST_SUITE_P(Names, DriveOddNames,
                         ::testing::Values(OddName{"x:y?.txt", "x:y?.txt"}, OddName{"a<b>c.txt", "a<b>c.txt"},
                                           OddName{"quote\"d.txt", "quote\"d.txt"}, OddName{"pipe|star*", "pipe|star*"},
                                           OddName{"back\\slash.txt", "back\\slash.txt"}, OddName{"dot.", "dot."},
                                           OddName{" lead.txt", " lead.txt"}, OddName{"trail.txt ", "trail.txt "},
                                           OddName{"tab\there.txt", "tab\\there.txt"},
                                           OddName{"new\nline.txt", "new\\nline.txt"},
                                           OddName{"bell\a.txt", "bell\\x07.txt"},
                                           OddName{"not \xff text.txt", "not \\xff text.txt"}));

// A name the drive keeps for itself at the top: the default folder's name there, and the trash and
// relay folders' names in another letter case.
class DriveReservedNames : public DriveNames, public ::testing::WithParamInterface<std::string> {};

TEST_P(DriveReservedNames, AFolderAtTheTopStaysHereAndIsReported) {
  const std::string& name = GetParam();
  SyncWorld::write(world.root() / "top.txt", "top");
  SyncWorld::write(world.root() / name / "inside.txt", "held");
  SyncWorld::write(world.root() / "Work" / name / "deep.txt", "deep");
  for (int i = 0; i < 3; ++i) sync();
  const Tree there{{"Work/", ""}, {"Work/" + name + "/", ""}, {"Work/" + name + "/deep.txt", "deep"}, {"top.txt", "top"}};
  EXPECT_EQ(service(), there);
  Tree here = there;
  here[name + "/"] = "";
  here[name + "/inside.txt"] = "held";
  EXPECT_EQ(local(), here);
  EXPECT_EQ(message(), "Kossam is up to date (2 files). 1 name is not synced: \"" + name +
                           "\" (a name Kossam keeps for itself).");
}

INSTANTIATE_TEST_SUITE_P(Names, DriveReservedNames,
                         ::testing::Values("folders", "Folders", "trash", "TRASH", "nembra", "NEMBRA"));

// The status names the first few, then counts the rest.
TEST_F(DriveNames, TheStatusNamesFiveEntriesNotSyncedAndCountsTheRest) {
  for (const char* name : {"1:", "2:", "3:", "4:", "5:", "6:", "7:"}) SyncWorld::write(world.root() / name, "odd");
  sync();
  EXPECT_EQ(message(), "Kossam is up to date (0 files). 7 names are not synced: \"1:\" (other systems cannot hold this "
                       "name), \"2:\" (other systems cannot hold this name), \"3:\" (other systems cannot hold this "
                       "name), \"4:\" (other systems cannot hold this name), \"5:\" (other systems cannot hold this "
                       "name) and 2 more.");
  EXPECT_TRUE(service().empty());
}

// A file at the top under the trash or relay folder's name (which keeps that folder from being made
// where the name is the folder's own): reported, and every cycle still succeeds.
class DriveReservedFileNames : public DriveNames, public ::testing::WithParamInterface<std::string> {};

TEST_P(DriveReservedFileNames, AFileAtTheTopIsReportedAndNoCycleFails) {
  const std::string& name = GetParam();
  SyncWorld::write(world.root() / "top.txt", "top");
  SyncWorld::write(world.root() / name, "a file");
  sync();
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"nf", "Files", "n"});
  drive.add_file({"gone", "gone.txt", std::nullopt, "gone"});
  sync();
  SyncWorld::write(world.root() / "gone.txt", "gone");  // as a fetch leaves it
  sync();
  drive.remove_file("gone");  // what the pull puts in the trash
  sync();
  sync();
  const Tree there = service();
  EXPECT_EQ(there.count(name), 0u);
  EXPECT_EQ(there.count("gone.txt"), 0u) << "nothing deleted there comes back";
  EXPECT_EQ(there.at("top.txt"), "top");
  EXPECT_EQ(velmora::testing::read_file(world.root() / name), "a file");
  EXPECT_TRUE(message().starts_with("Kossam is up to date (")) << message();
  EXPECT_TRUE(message().ends_with(" 1 name is not synced: \"" + name + "\" (a name Kossam keeps for itself)."))
      << message();
}

INSTANTIATE_TEST_SUITE_P(Names, DriveReservedFileNames, ::testing::Values("trash", "Trash", "nembra", "Nembra"));

// An agreed file renamed here to a name the service cannot hold: the service keeps it under its name,
// nothing is deleted or sent, and the status says why.
TEST_F(DriveNames, AFileRenamedHereToAnOddNameIsKeptThereAndReported) {
  SyncWorld::write(world.root() / "a.txt", "ay");
  SyncWorld::write(world.root() / "F" / "b.txt", "bee");
  sync();
  sync();
  std::filesystem::rename(world.root() / "a.txt", world.root() / "a:b.txt");
  std::filesystem::rename(world.root() / "F", world.root() / "F?");
  sync();
  sync();
  EXPECT_EQ(service(), (Tree{{"F/", ""}, {"F/b.txt", "bee"}, {"a.txt", "ay"}}));
  EXPECT_EQ(local()["a:b.txt"], "ay");
  EXPECT_EQ(local()["F?/b.txt"], "bee");
  EXPECT_EQ(uploads(), 2u);
  EXPECT_NE(message().find("\"a:b.txt\" (other systems cannot hold this name)"), std::string::npos) << message();
  EXPECT_NE(message().find("\"F?\" (other systems cannot hold this name)"), std::string::npos) << message();
}

}  // namespace
}  // namespace velmora::core
