// The drive used through the real FUSE mount as a user's own tools use it (mv, touch -r, mkdir, rm -r,
// writes in place), against the fake drive service, for changes on both sides that must never lose
// what either side wrote nor say "up to date" while anything is left unsent. Skipped where /dev/fuse
// cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/process_runner.h"
#include "tests/fuse/mounted_sides.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using Tree = std::map<std::string, std::string>;

// The user's own tool, run as a process on the mounted folder.
void run_tool(const std::string& program, std::vector<std::string> args) {
  ProcessRequest request;
  request.program = program;
  request.args = std::move(args);
  request.timeout = std::chrono::seconds(60);
  auto ran = process_runner().run(request);
  ASSERT_TRUE(ran.ok()) << ran.error().full();
  ASSERT_TRUE(ran->success()) << program << ": " << ran->stderr_bytes;
}

// The entries of a tree whose name begins with `stem` and holds the conflicted-copy mark.
size_t conflicted_copies(const Tree& tree, const std::string& stem, const std::string& bytes) {
  return std::count_if(tree.begin(), tree.end(), [&](const auto& e) {
    return e.first.starts_with(stem + " (conflicted copy ") && e.second == bytes;
  });
}

class MountUserTools : public testing::MountedSides {
 protected:
  size_t uploads() const { return drive.requests_to("/desktop/user/uploads").size(); }
};

// Names that differ only in case where the service makes the second one: a folder beside a folder
// made here, and a file beside a file made here; neither replaces the other on either side.
TEST_F(MountUserTools, ACaseTwinMadeThereBesideOneMadeHereIsASecondEntry) {
  run_tool("mkdir", {(world.root() / "Docs").string()});
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs");
  SyncWorld::write(world.root() / "Note.txt", "upper here");
  syncs(2);
  drive.add_folder({"lower-docs", "docs"});
  drive.add_file({"lower-a", "a.txt", "lower-docs", "in docs"});
  drive.add_file({"lower-note", "note.txt", std::nullopt, "lower there"});
  syncs(2);
  const Tree expected{{"Docs/", ""},         {"Docs/a.txt", "in Docs"},  {"docs/", ""},
                      {"docs/a.txt", "in docs"}, {"Note.txt", "upper here"}, {"note.txt", "lower there"}};
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
  // An edit through the mount reaches its own twin only.
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs, edited");
  syncs(2);
  Tree edited = expected;
  edited["docs/a.txt"] = "in docs, edited";
  EXPECT_EQ(service(), edited);
  EXPECT_EQ(local(), edited);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");
}

// `cat` of a file from the service, the service's newer version listed, and the user writing the file
// in place while the pull that brings that version runs: both versions survive.
TEST_F(MountUserTools, AWriteInPlaceDuringThePullThatBringsANewerVersionIsKept) {
  drive.add_file({"f", "f.txt", std::nullopt, "version 1"});
  sync();
  ASSERT_EQ(local(), (Tree{{"f.txt", "version 1"}}));
  drive.set_content("f", "version 2 there");
  std::atomic<bool> armed = true;
  drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
    if (request.method == "GET" && request.path == "/drive/desktop/user/files" && armed.exchange(false))
      SyncWorld::write(world.root() / "f.txt", "written here meanwhile");
  });
  syncs(3);
  ASSERT_FALSE(armed);
  drive.before_reply(nullptr);
  for (const Tree& side : {local(), service()}) {
    EXPECT_EQ(side.size(), 2u) << ::testing::PrintToString(side);
    EXPECT_EQ(conflicted_copies(side, "f", "written here meanwhile") + (side.at("f.txt") == "written here meanwhile"), 1u)
        << ::testing::PrintToString(side);
    EXPECT_EQ(conflicted_copies(side, "f", "version 2 there") + (side.at("f.txt") == "version 2 there"), 1u)
        << ::testing::PrintToString(side);
  }
  EXPECT_EQ(local(), service());
}

// `rm -r D` here while the service edits or adds a file deep inside it: what the service wrote comes
// back with the folders above it, and the rest of the folder goes.
TEST_F(MountUserTools, AFolderRemovedHereKeepsWhatTheServiceWroteDeepInside) {
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited ? "edited there" : "added there");
    SyncWorld::write(world.root() / "D" / "E" / "F" / "deep.txt", "deep");
    SyncWorld::write(world.root() / "D" / "other.txt", "other");
    SyncWorld::write(world.root() / "keep.txt", "keep");
    syncs(2);
    ASSERT_EQ(service().size(), 6u);
    run_tool("rm", {"-r", (world.root() / "D").string()});
    if (edited)
      drive.set_content(id_of("deep.txt"), "deep, edited there");
    else
      drive.add_file({"added", "added.txt", id_of("F"), "added there"});
    syncs(3);
    Tree expected{{"D/", ""}, {"D/E/", ""}, {"D/E/F/", ""}, {"keep.txt", "keep"}};
    if (edited)
      expected["D/E/F/deep.txt"] = "deep, edited there";
    else
      expected["D/E/F/added.txt"] = "added there";
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(message(), "Kossam is up to date (2 files).");
    run_tool("rm", {"-r", (world.root() / "D").string(), (world.root() / "keep.txt").string()});
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// `mv D G` of a folder here while the service edits a file inside it: the edit is found at the new
// place on both sides.
TEST_F(MountUserTools, AFolderMovedHereCarriesAnEditMadeThereInside) {
  SyncWorld::write(world.root() / "D" / "a.txt", "version 1");
  SyncWorld::write(world.root() / "G" / "keep.txt", "keep");
  syncs(2);
  run_tool("mv", {(world.root() / "D").string(), (world.root() / "G" / "D2").string()});
  drive.set_content(id_of("a.txt"), "version 2 there");
  syncs(3);
  const Tree expected{{"G/", ""}, {"G/D2/", ""}, {"G/D2/a.txt", "version 2 there"}, {"G/keep.txt", "keep"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// `mkdir d7/e; mv r3.txt d7/e/; mv d7/e/r3.txt d7/e/n11.txt` in one sync, on a file made here.
TEST_F(MountUserTools, AFileMovedIntoNewFoldersAndRenamedThereLandsWhereItWasPut) {
  SyncWorld::write(world.root() / "r3.txt", "r3");
  syncs(2);
  run_tool("mkdir", {"-p", (world.root() / "d7" / "e").string()});
  run_tool("mv", {(world.root() / "r3.txt").string(), (world.root() / "d7" / "e" / "r3.txt").string()});
  run_tool("mv", {(world.root() / "d7" / "e" / "r3.txt").string(), (world.root() / "d7" / "e" / "n11.txt").string()});
  sync();
  const Tree expected{{"d7/", ""}, {"d7/e/", ""}, {"d7/e/n11.txt", "r3"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  sync();
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// A folder holding folders replaced by a file of its name inside a sub-folder, and the reverse.
TEST_F(MountUserTools, AnEntryReplacedByTheOtherKindInASubFolderIsSent) {
  SyncWorld::write(world.root() / "S" / "A" / "B" / "f.txt", "in B");
  SyncWorld::write(world.root() / "S" / "C", "file C");
  syncs(2);
  run_tool("rm", {"-r", (world.root() / "S" / "A").string(), (world.root() / "S" / "C").string()});
  SyncWorld::write(world.root() / "S" / "A", "now a file");
  run_tool("mkdir", {(world.root() / "S" / "C").string()});
  SyncWorld::write(world.root() / "S" / "C" / "g.txt", "in C");
  syncs(2);
  const Tree expected{{"S/", ""}, {"S/A", "now a file"}, {"S/C/", ""}, {"S/C/g.txt", "in C"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// Written in place through the mount and given its size and modification time back with `touch -r`:
// sent, on a file from the service and on one made here.
TEST_F(MountUserTools, AnEditThatKeepsSizeAndTimeThroughTheMountIsSent) {
  drive.add_file({"t", "there.txt", std::nullopt, "old!"});
  SyncWorld::write(world.root() / "here.txt", "made");
  syncs(2);
  ASSERT_EQ(local(), (Tree{{"here.txt", "made"}, {"there.txt", "old!"}}));
  const auto reference = world.outside() / "reference";
  for (const auto& [name, bytes] : {std::pair{"here.txt", "MADE"}, std::pair{"there.txt", "mine"}}) {
    const auto path = world.root() / name;
    run_tool("touch", {"-r", path.string(), reference.string()});
    // The change time is taken from the kernel's coarse clock: past the entry's last one, so it moves.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         (now.tv_sec < before.st_ctim.tv_sec ||
                          (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));)
      std::this_thread::yield();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes, 4, 0), 4);
    ::close(fd);
    run_tool("touch", {"-r", reference.string(), path.string()});
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_size, before.st_size);
  }
  syncs(2);
  const Tree expected{{"here.txt", "MADE"}, {"there.txt", "mine"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// The clock stepped back an hour, or forward half of one, after a file was sent: an edit of it goes
// up once, and nothing is doubled.
TEST_F(MountUserTools, AClockStepEitherWaySendsEachChangeOnce) {
  struct Stepped : Clock {
    std::chrono::system_clock::time_point now() const override {
      return std::chrono::system_clock::now() + std::chrono::seconds(offset.load());
    }
    std::atomic<int64_t> offset{0};
  } clock;
  ScopedTime time(&clock);
  for (const int64_t step : {int64_t{-3600}, int64_t{1800}, int64_t{-3600}}) {
    SCOPED_TRACE(step);
    const std::string name = "c" + std::to_string(step + 4000) + ".txt";
    SyncWorld::write(world.root() / name, "first");
    sync();
    clock.offset += step;
    world.use_drive(drive);  // the session issued anew by the clock's new time
    drive.clear_requests();
    SyncWorld::write(world.root() / name, "second, longer");
    syncs(3);
    EXPECT_EQ(uploads(), 1u);
    EXPECT_EQ(service()[name], "second, longer");
    EXPECT_EQ(local(), service());
    EXPECT_EQ(message().rfind("Kossam is up to date (", 0), 0u) << message();
  }
}

// Odd names made through the mount with the user's tools: each shown once, under its own name, never
// sent, and reported; the drive's own names at the top in another case stay here too.
TEST_F(MountUserTools, EveryOddOrKeptNameStaysHereUnderItsOwnName) {
  const std::vector<std::pair<std::string, std::string>> names{
      {"x:y?.txt", "x:y?.txt"},   {"dot.", "dot."},           {" lead.txt", " lead.txt"},
      {"trail.txt ", "trail.txt "}, {"tab\there.txt", "tab\\there.txt"}, {"new\nline.txt", "new\\nline.txt"},
      {"back\\slash.txt", "back\\slash.txt"}, {"not \xff text.txt", "not \\xff text.txt"}};
  SyncWorld::write(world.root() / "ok.txt", "fine");
  for (const auto& [name, shown] : names) SyncWorld::write(world.root() / "Sub" / name, "odd");
  for (const char* top : {"folders", "trash", "TRASH", "nembra", "NEMBRA"})
    run_tool("mkdir", {(world.root() / top).string()});
  SyncWorld::write(world.root() / "trash" / "t.txt", "in trash");
  SyncWorld::write(world.root() / "nembra" / "n.txt", "in nembra");
  syncs(3);
  EXPECT_EQ(service(), (Tree{{"Sub/", ""}, {"ok.txt", "fine"}}));
  Tree expected{{"ok.txt", "fine"}, {"Sub/", ""}, {"folders/", ""}, {"trash/", ""}, {"trash/t.txt", "in trash"},
                {"TRASH/", ""}, {"nembra/", ""}, {"nembra/n.txt", "in nembra"}, {"NEMBRA/", ""}};
  for (const auto& [name, shown] : names) expected["Sub/" + name] = "odd";
  EXPECT_EQ(local(), expected);
  const std::string said = message();
  EXPECT_EQ(said.rfind("Kossam is up to date (1 files). ", 0), 0u) << said;
  EXPECT_NE(said.find("13 names are not synced"), std::string::npos) << said;
  // Nothing doubled or cleaned in the mount's content either.
  EXPECT_EQ(testing::local_tree(world.core->config.data_dir / "drive-content"), expected);
  EXPECT_EQ(uploads(), 1u);
}

// `mv Note.txt note.txt` here, and a rename in case only there: one entry under the new case on
// both sides, its bytes whole, nothing doubled.
TEST_F(MountUserTools, ARenameInCaseOnlyIsSentAndFollowed) {
  SyncWorld::write(world.root() / "Note.txt", "mine");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in docs");
  drive.add_file({"theirs", "Theirs.txt", std::nullopt, "theirs"});
  syncs(2);
  run_tool("mv", {(world.root() / "Note.txt").string(), (world.root() / "note.txt").string()});
  run_tool("mv", {(world.root() / "Docs").string(), (world.root() / "DOCS").string()});
  syncs(2);
  Tree expected{{"DOCS/", ""}, {"DOCS/a.txt", "in docs"}, {"Theirs.txt", "theirs"}, {"note.txt", "mine"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  for (const auto& f : drive.files())
    if (f.name == "Theirs.txt") drive.remove_file(f.id);
  drive.add_file({"theirs", "theirs.txt", std::nullopt, "theirs"});
  syncs(2);
  expected.erase("Theirs.txt");
  expected["theirs.txt"] = "theirs";
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
}

// A placeholder never read, renamed or moved here while the service edits it: the edit is what
// stands at the new place once read.
TEST_F(MountUserTools, APlaceholderRenamedOrMovedHereShowsTheEditMadeThere) {
  drive.add_folder({"g", "G"});
  drive.add_file({"r", "r.txt", std::nullopt, "version 1"});
  drive.add_file({"m", "m.txt", std::nullopt, "version 1"});
  sync();
  run_tool("mv", {(world.root() / "r.txt").string(), (world.root() / "renamed.txt").string()});
  run_tool("mv", {(world.root() / "m.txt").string(), (world.root() / "G" / "moved.txt").string()});
  drive.set_content("r", "version 2 of r");
  drive.set_content("m", "version 2 of m");
  syncs(3);
  const Tree expected{{"G/", ""}, {"G/moved.txt", "version 2 of m"}, {"renamed.txt", "version 2 of r"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// A file moved here into another folder, or a folder renamed here, while the service deletes it or
// adds to it: the user's entry and the service's new file are both kept.
TEST_F(MountUserTools, AMoveHereMeetsADeleteOrAnAdditionThere) {
  SyncWorld::write(world.root() / "a.txt", "ay");
  SyncWorld::write(world.root() / "D" / "d.txt", "dee");
  SyncWorld::write(world.root() / "G" / "keep.txt", "keep");
  syncs(2);
  run_tool("mv", {(world.root() / "a.txt").string(), (world.root() / "G" / "a.txt").string()});
  run_tool("mv", {(world.root() / "D").string(), (world.root() / "D2").string()});
  drive.remove_file(id_of("a.txt"));
  drive.add_file({"new", "new.txt", id_of("D"), "new there"});
  syncs(3);
  const Tree expected{{"D2/", ""},         {"D2/d.txt", "dee"},     {"D2/new.txt", "new there"},
                      {"G/", ""},          {"G/a.txt", "ay"},       {"G/keep.txt", "keep"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");
}

// An odd name given a name the service can hold through the mount is sent then, once.
TEST_F(MountUserTools, AnOddNameMadeGoodIsSentOnce) {
  SyncWorld::write(world.root() / "x:y?.txt", "odd");
  run_tool("mkdir", {(world.root() / "trail ").string()});
  SyncWorld::write(world.root() / "trail " / "in.txt", "inside");
  syncs(2);
  ASSERT_EQ(service(), Tree{});
  run_tool("mv", {(world.root() / "x:y?.txt").string(), (world.root() / "x-y.txt").string()});
  run_tool("mv", {(world.root() / "trail ").string(), (world.root() / "trail").string()});
  syncs(2);
  const Tree expected{{"trail/", ""}, {"trail/in.txt", "inside"}, {"x-y.txt", "odd"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// `rm -r D` of a folder whose files were never read, while the service edits one deep inside.
TEST_F(MountUserTools, AFolderOfUnreadFilesRemovedHereKeepsTheEditThere) {
  drive.add_folder({"d", "D"});
  drive.add_folder({"e", "E", "d"});
  drive.add_file({"deep", "deep.txt", "e", "deep"});
  drive.add_file({"other", "other.txt", "d", "other"});
  sync();
  run_tool("rm", {"-r", (world.root() / "D").string()});
  drive.set_content("deep", "deep, edited there");
  syncs(3);
  const Tree expected{{"D/", ""}, {"D/E/", ""}, {"D/E/deep.txt", "deep, edited there"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// `fusermount3 -u -z` while the program runs and before anything told it so: one sync right after
// deletes nothing there, and the next ones see the drive as it was.
TEST_F(MountUserTools, ALazyUnmountRightBeforeASyncDeletesNothing) {
  drive.add_file({"never-read", "there.txt", std::nullopt, "only there"});
  SyncWorld::write(world.root() / "D" / "a.txt", "ay");
  syncs(2);
  const Tree agreed{{"D/", ""}, {"D/a.txt", "ay"}, {"there.txt", "only there"}};
  ASSERT_EQ(service(), agreed);
  drive.clear_requests();
  run_tool("fusermount3", {"-u", "-z", world.root().string()});
  auto ran = run_sync_cycle(*world.core);
  (void)ran;
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(service(), agreed);
}

// `rm -r D; echo x > D` of a folder whose files were never read, and `rm F; mkdir F` of an unread file.
TEST_F(MountUserTools, UnreadEntriesReplacedByTheOtherKindAreSent) {
  drive.add_folder({"d", "D"});
  drive.add_file({"in-d", "in.txt", "d", "in D"});
  drive.add_file({"f", "F", std::nullopt, "file F"});
  sync();
  run_tool("rm", {"-r", (world.root() / "D").string(), (world.root() / "F").string()});
  SyncWorld::write(world.root() / "D", "now a file");
  SyncWorld::write(world.root() / "F" / "g.txt", "in F");
  syncs(2);
  const Tree expected{{"D", "now a file"}, {"F/", ""}, {"F/g.txt", "in F"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// `mkdir d7; mv r3.txt d7/; mv d7/r3.txt d7/n11.txt; mv d7 d8` on a file from the service never read.
TEST_F(MountUserTools, AChainOfMovesBeforeOneSyncEndsWhereTheLastPutIt) {
  drive.add_file({"r3", "r3.txt", std::nullopt, "r3"});
  sync();
  run_tool("mkdir", {(world.root() / "d7").string()});
  run_tool("mv", {(world.root() / "r3.txt").string(), (world.root() / "d7" / "r3.txt").string()});
  run_tool("mv", {(world.root() / "d7" / "r3.txt").string(), (world.root() / "d7" / "n11.txt").string()});
  run_tool("mv", {(world.root() / "d7").string(), (world.root() / "d8").string()});
  syncs(2);
  const Tree expected{{"d8/", ""}, {"d8/n11.txt", "r3"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// A name the service holds that other systems cannot: shown here once under that name, never doubled.
TEST_F(MountUserTools, AnOddNameFromTheServiceIsShownOnce) {
  drive.add_file({"odd", "x:y?.txt", std::nullopt, "odd there"});
  drive.add_file({"trail", "trail.txt ", std::nullopt, "trailing"});
  syncs(3);
  EXPECT_EQ(service(), (Tree{{"trail.txt ", "trailing"}, {"x:y?.txt", "odd there"}}));
  const Tree here = local();
  EXPECT_EQ(here.size(), 2u) << ::testing::PrintToString(here);
  EXPECT_EQ(uploads(), 0u);
}

// A service that refuses a name differing only in case from one it holds in that folder: the entry
// made here stays here, is reported, and the service's own is never overwritten.
TEST_F(MountUserTools, ACaseTwinTheServiceRefusesStaysHereAndIsReported) {
  drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
    if (request.method != "POST") return;
    const bool folder = request.path == "/drive/desktop/user/folders";
    if (!folder && request.path != "/drive/desktop/user/uploads") return;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string name = body.value(folder ? "name" : "originalFilename", "");
    const std::string parent = body.value(folder ? "parentFolderId" : "folderId", "");
    auto lower = [](std::string text) {
      for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    auto twin = [&](const std::string& other, const std::optional<std::string>& in) {
      return in.value_or("") == parent && other != name && lower(other) == lower(name);
    };
    bool refused = false;
    for (const auto& f : drive.files()) refused |= twin(f.name, f.folder_id);
    for (const auto& f : drive.folders()) refused |= twin(f.name, f.parent_id);
    if (refused) drive.fail_next(request.path.substr(std::string("/drive").size()), 409);
  });
  SyncWorld::write(world.root() / "Note.txt", "upper");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs");
  syncs(2);
  SyncWorld::write(world.root() / "note.txt", "lower");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs");
  syncs(3);
  drive.before_reply(nullptr);
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/a.txt", "in Docs"}, {"Note.txt", "upper"}}));
  EXPECT_EQ(local(), (Tree{{"Docs/", ""},
                           {"Docs/a.txt", "in Docs"},
                           {"Note.txt", "upper"},
                           {"docs/", ""},
                           {"docs/a.txt", "in docs"},
                           {"note.txt", "lower"}}));
  // Counted and named, with the service's answer.
  EXPECT_EQ(message(), "Kossam could not send 3 changes: note.txt, docs, docs/a.txt. Kossam upload create returned an error")
      << message();
}

// An edit here meets its entry replaced by one of the other kind there: the edit beats the deletion,
// so neither side's bytes are lost, and a file and a folder never share a name on either side.
void expect_each_once(const Tree& tree, std::initializer_list<const char*> contents) {
  std::multiset<std::string> held;
  for (const auto& [path, bytes] : tree) held.insert(bytes);
  for (const char* bytes : contents) EXPECT_EQ(held.count(bytes), 1u) << bytes << " in " << ::testing::PrintToString(tree);
}

// A folder replaced there by a file of its name while a file inside it was edited here.
TEST_F(MountUserTools, AnEditInsideAFolderReplacedThereByAFileIsKept) {
  SyncWorld::write(world.root() / "A" / "f.txt", "in A");
  syncs(2);
  SyncWorld::write(world.root() / "A" / "f.txt", "in A, edited here");
  drive.remove_file(id_of("f.txt"));
  drive.remove_folder(id_of("A"));
  drive.add_file({"file-a", "A", std::nullopt, "file A there"});
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  expect_each_once(there, {"in A, edited here", "file A there"});
  EXPECT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
  EXPECT_TRUE(trash().empty()) << ::testing::PrintToString(trash());
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// A file replaced there by a folder of its name while it was edited here.
TEST_F(MountUserTools, AnEditOfAFileReplacedThereByAFolderIsKept) {
  SyncWorld::write(world.root() / "B", "file B");
  syncs(2);
  SyncWorld::write(world.root() / "B", "file B, edited here");
  drive.remove_file(id_of("B"));
  drive.add_folder({"folder-b", "B"});
  drive.add_file({"in-b", "g.txt", "folder-b", "in B there"});
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  expect_each_once(there, {"file B, edited here", "in B there"});
  EXPECT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// Moved here into another folder and edited here, while the service edits it too: both versions kept.
TEST_F(MountUserTools, AMoveAndAnEditHereMeetAnEditThere) {
  SyncWorld::write(world.root() / "a.txt", "version 1");
  run_tool("mkdir", {(world.root() / "G").string()});
  syncs(2);
  run_tool("mv", {(world.root() / "a.txt").string(), (world.root() / "G" / "a.txt").string()});
  SyncWorld::write(world.root() / "G" / "a.txt", "mine here");
  drive.set_content(id_of("a.txt"), "theirs there");
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  std::multiset<std::string> contents;
  for (const auto& [path, bytes] : there) contents.insert(bytes);
  EXPECT_EQ(contents.count("mine here"), 1u) << ::testing::PrintToString(there);
  EXPECT_EQ(contents.count("theirs there"), 1u) << ::testing::PrintToString(there);
  EXPECT_EQ(there.count("G/a.txt"), 1u) << ::testing::PrintToString(there);
  EXPECT_EQ(message().rfind("Kossam is up to date (", 0), 0u) << message();
}

// Folders at the top that hold the names the drive keeps, made on the service: no lasting error, and
// nothing of them is deleted there.
TEST_F(MountUserTools, KeptNamesMadeOnTheServiceEndInNoLastingError) {
  drive.add_file({"ok", "ok.txt", std::nullopt, "fine"});
  drive.add_folder({"t", "trash"});
  drive.add_file({"in-t", "t.txt", "t", "in trash there"});
  drive.add_folder({"n", "NEMBRA"});
  drive.add_file({"in-n", "n.txt", "n", "in nembra there"});
  drive.add_file({"ft", "Trash", "t", "a file named Trash"});
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(there.size(), 6u) << ::testing::PrintToString(there);
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(local()["ok.txt"], "fine");
  EXPECT_EQ(message().find("error"), std::string::npos) << message();
}

// `mkdir d7; mv r3.txt d7/; mv d7/r3.txt d7/n11.txt` on the service: followed here, nothing sent back.
TEST_F(MountUserTools, AMoveIntoANewFolderAndARenameThereAreFollowed) {
  SyncWorld::write(world.root() / "r3.txt", "r3");
  syncs(2);
  const std::string id = id_of("r3.txt");
  drive.add_folder({"d7", "d7"});
  auto file = *drive.file(id);
  drive.remove_file(id);
  file.folder_id = "d7";
  file.name = "n11.txt";
  drive.add_file(file);
  drive.clear_requests();
  syncs(2);
  const Tree expected{{"d7/", ""}, {"d7/n11.txt", "r3"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// A file never read, moved here into a folder the service deleted meanwhile, and one moved into a new
// folder and renamed there while the service edited it: each ends whole where the user put it.
TEST_F(MountUserTools, UnreadFilesMovedHereEndWholeWhereTheUserPutThem) {
  drive.add_folder({"f", "F"});
  drive.add_file({"x", "x.txt", "f", "ex"});
  drive.add_file({"p", "p.txt", std::nullopt, "pee"});
  drive.add_file({"r", "r.txt", std::nullopt, "version 1"});
  sync();
  drive.remove_file("x");
  drive.remove_folder("f");
  drive.set_content("r", "version 2 there");
  run_tool("mv", {(world.root() / "p.txt").string(), (world.root() / "F" / "p.txt").string()});
  run_tool("mkdir", {(world.root() / "N").string()});
  run_tool("mv", {(world.root() / "r.txt").string(), (world.root() / "N" / "r.txt").string()});
  run_tool("mv", {(world.root() / "N" / "r.txt").string(), (world.root() / "N" / "s.txt").string()});
  syncs(3);
  const Tree expected{{"F/", ""}, {"F/p.txt", "pee"}, {"N/", ""}, {"N/s.txt", "version 2 there"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// Replaced here by the other kind while the service edits the old entry: the service's edit keeps the
// name on both sides, and the new entry goes up beside it.
TEST_F(MountUserTools, AnEntryReplacedHereByTheOtherKindMeetsAnEditThere) {
  SyncWorld::write(world.root() / "A" / "f.txt", "in A");
  SyncWorld::write(world.root() / "B", "file B");
  syncs(2);
  run_tool("rm", {"-r", (world.root() / "A").string(), (world.root() / "B").string()});
  SyncWorld::write(world.root() / "A", "now a file");
  SyncWorld::write(world.root() / "B" / "g.txt", "now a folder");
  drive.set_content(id_of("f.txt"), "in A, edited there");
  drive.set_content(id_of("B"), "file B, edited there");
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  expect_each_once(there, {"now a file", "now a folder", "in A, edited there", "file B, edited there"});
  EXPECT_EQ(there.count("A/f.txt"), 1u) << ::testing::PrintToString(there);
  EXPECT_EQ(there.count("B"), 1u) << ::testing::PrintToString(there);
  EXPECT_EQ(message().rfind("Kossam is up to date (", 0), 0u) << message();
}

// `mv Note.txt note.txt` here while the service edits it: the edit under the new name.
TEST_F(MountUserTools, ARenameInCaseHereCarriesAnEditThere) {
  drive.add_file({"n", "Note.txt", std::nullopt, "version 1"});
  sync();
  run_tool("mv", {(world.root() / "Note.txt").string(), (world.root() / "note.txt").string()});
  drive.set_content("n", "version 2 there");
  syncs(3);
  const Tree expected{{"note.txt", "version 2 there"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// An agreed folder renamed here to a name the drive keeps at the top: it keeps its name there, stays
// here under the user's name, and nothing in it is deleted there.
TEST_F(MountUserTools, AFolderRenamedHereToAKeptNameIsNotDeletedThere) {
  SyncWorld::write(world.root() / "Docs" / "a.txt", "ay");
  syncs(2);
  run_tool("mv", {(world.root() / "Docs").string(), (world.root() / "Folders").string()});
  syncs(3);
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/a.txt", "ay"}}));
  EXPECT_EQ(local(), (Tree{{"Folders/", ""}, {"Folders/a.txt", "ay"}}));
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_NE(message().find("\"Folders\""), std::string::npos) << message();
}

// The data folder on a small full file system: a newer version there that cannot be fetched here is
// never replaced there by what part of it reached the disk, and the status names it.
class MountFullDisk : public testing::MountedSides {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    content_ = world.core->config.data_dir / "drive-content";
    std::filesystem::create_directories(content_);
    if (::mount("kossam-test", content_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
    MountedSides::SetUp();
  }
  void TearDown() override {
    MountedSides::TearDown();
    if (mounted_) ::umount2(content_.c_str(), MNT_DETACH);
  }
  std::filesystem::path content_;
  bool mounted_ = false;
};

TEST_F(MountFullDisk, AVersionTooLargeForTheDiskIsNeverSentBackCutShort) {
  drive.add_file({"big", "big.bin", std::nullopt, "small version"});
  SyncWorld::write(world.root() / "mine.txt", "mine");
  syncs(2);
  ASSERT_EQ(local(), (Tree{{"big.bin", "small version"}, {"mine.txt", "mine"}}));
  const std::string large(6u << 20, 'L');
  drive.set_content("big", large);
  sync();
  // A read through the mount fails rather than giving other bytes.
  const int fd = ::open((world.root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string got(large.size(), '\0');
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, got.data() + total, got.size() - total)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    got.resize(total);
    EXPECT_TRUE(large.starts_with(got)) << total << " bytes read";
    EXPECT_LT(total, large.size());
  }
  SyncWorld::write(world.root() / "mine.txt", "mine, edited");
  syncs(2);
  EXPECT_EQ(service(), (Tree{{"big.bin", large}, {"mine.txt", "mine, edited"}}));
  EXPECT_EQ(message().find("up to date"), std::string::npos) << message();
}

// `echo x >> big.bin` on a version the disk has no room for: the append fails rather than add to part
// of the file, and nothing cut short is sent.
TEST_F(MountFullDisk, AnAppendToAFileTooLargeForTheDiskFailsAndSendsNothing) {
  const std::string large(6u << 20, 'L');
  drive.add_file({"big", "big.bin", std::nullopt, large});
  sync();
  const int fd = ::open((world.root() / "big.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t wrote = ::write(fd, "x", 1);
    const int closed = ::close(fd);
    EXPECT_TRUE(wrote != 1 || closed != 0) << "an append to part of the file succeeded";
  }
  syncs(2);
  EXPECT_EQ(service(), (Tree{{"big.bin", large}}));
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty());
}

// The whole data folder (the store and the mount's content) on the small file system, so the store's
// own writes meet the full disk too.
class MountFullDataFolder : public testing::MountedSides {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    data_ = world.core->config.data_dir;
    const auto copy = world.outside() / "data-copy";
    world.core.reset();
    std::filesystem::copy(data_, copy, std::filesystem::copy_options::recursive);
    if (::mount("kossam-test", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
    std::filesystem::copy(copy, data_, std::filesystem::copy_options::recursive);
    world.restart();
    world.use_drive(drive);
    MountedSides::SetUp();
  }
  void TearDown() override {
    MountedSides::TearDown();
    world.core.reset();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }
  std::filesystem::path data_;
  bool mounted_ = false;
};

TEST_F(MountFullDataFolder, NothingCutShortIsSentWhileTheStoreSharesTheFullDisk) {
  drive.add_file({"big", "big.bin", std::nullopt, "small version"});
  SyncWorld::write(world.root() / "mine.txt", "mine");
  syncs(2);
  ASSERT_EQ(local(), (Tree{{"big.bin", "small version"}, {"mine.txt", "mine"}}));
  std::string large(6u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  drive.set_content("big", large);
  (void)run_sync_cycle(*world.core);
  (void)provider::start_windows_provider(*state, world.core);
  const int fd = ::open((world.root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string got(large.size(), '\0');
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, got.data() + total, got.size() - total)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    got.resize(total);
    EXPECT_TRUE(large.starts_with(got)) << total << " bytes read";
  }
  SyncWorld::write(world.root() / "mine.txt", "mine, edited");
  for (int i = 0; i < 3; ++i) {
    (void)run_sync_cycle(*world.core);
    (void)provider::start_windows_provider(*state, world.core);
    const Tree there = service();
    EXPECT_EQ(there.at("big.bin"), large);
    EXPECT_TRUE(there.at("mine.txt") == "mine" || there.at("mine.txt") == "mine, edited") << there.at("mine.txt");
    EXPECT_EQ(there.size(), 2u);
  }
  // The failed fetch outlives the cycles after it, though its first record met the full disk.
  EXPECT_EQ(message().rfind("Kossam could not fetch 1 files: big.bin.", 0), 0u) << message();
}

}  // namespace
}  // namespace velmora::core
