// Both sides of one drive for whole-cycle tests: the fake drive service, keeping its tree whole as the
// service does, and a started core on a real folder, with both trees and the status read back.
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/backend/sync_time_limits.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core::testing {

class DriveSides {
 public:
  using Tree = std::map<std::string, std::string>;

  DriveSides() {
    world.use_drive(drive);
    drive.keep_tree_whole(true);  // as the service keeps it: nothing goes into a folder it does not hold
  }
  virtual ~DriveSides() = default;

  // The program dies and starts again on the same data and drive.
  virtual void restart_program() {
    world.restart();
    world.use_drive(drive);
  }
  // One cycle; a failed one fails the test.
  virtual void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  void syncs(int count) {
    for (int i = 0; i < count; ++i) sync();
  }
  Tree service() const { return service_tree(drive); }
  // Read whole: through a mount, every placeholder is fetched.
  Tree local() const { return local_tree(world.root()); }
  Tree trash() const { return local_tree(world.root() / "Trash"); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }
  // A file written at `name` and sent as the one job waiting before any pull lists it, its job left
  // running as the program died then (`closed` false), or closed.
  void send(const std::string& name, const std::string& bytes, bool closed) {
    SyncWorld::write(world.root() / name, bytes);
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    const auto jobs = list_pending_mutations(world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(mark_mutation_running(world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs[0]).ok());
    if (closed) {
      ASSERT_TRUE(mark_mutation_done(world.core->database, jobs[0].id).ok());
    }
  }
  void send_closed(const std::string& name, const std::string& bytes) { send(name, bytes, true); }
  // An entry replaced here by one of the other kind, scanned: its upload sent as the program died before
  // the old item's deletion, the upload's job left running (`closed` false), or closed and the deletion
  // handed out.
  void send_the_new_kind_before_the_deletion(bool closed) {
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    const auto jobs = list_pending_mutations(world.core->database).value();
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_EQ(jobs[0].type, MutationType::Upload);
    ASSERT_EQ(jobs[1].type, MutationType::Delete);
    ASSERT_TRUE(mark_mutation_running(world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs[0]).ok());
    if (closed) {
      ASSERT_TRUE(mark_mutation_done(world.core->database, jobs[0].id).ok());
      ASSERT_TRUE(mark_mutation_running(world.core->database, jobs[1].id).ok());
    }
  }
  // The job pushed as the program stops once the service took its request up: the request is cut off,
  // and the service does what it asked only after the client left, so its reply is never kept here.
  void push_cut_off_before_its_reply(const MutationJob& job) {
    struct Gate {
      std::mutex mutex;
      std::condition_variable opened;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    drive.before_reply([gate, stop](const velmora::testing::RecordedRequest& request) {
      if (request.method != "POST" || request.path.find("/desktop/user/") == std::string::npos || stop->exchange(true))
        return;
      std::unique_lock lock(gate->mutex);
      gate->opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
    });
    ASSERT_TRUE(mark_mutation_running(world.core->database, job.id).ok());
    {
      const ScopedSyncStop stoppable(stop);
      EXPECT_FALSE(push_mutation(*world.core, world.session(), job).ok());
    }
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->opened.notify_all();
    drive.wait_until_served();
    drive.before_reply(nullptr);
  }
  // One cycle whose pull stops at `stop` (a failed cycle), then the program starting again.
  void stop_a_pull_at(PullPoint stop) {
    stop_pulls_at(stop);
    const auto stopped = run_sync_cycle(*world.core);
    stop_pulls_at(PullPoint::None);
    ASSERT_FALSE(stopped.ok());
    restart_program();
  }
  // The service's id of the first file, else folder, of that name.
  std::string id_of(const std::string& name) const {
    for (const auto& f : drive.files())
      if (f.name == name) return f.id;
    for (const auto& f : drive.folders())
      if (f.name == name) return f.id;
    return {};
  }

  // Everything of the user's removed here and, two cycles later, gone there: a clean start for the next case.
  void clear_both_sides() {
    for (const auto& entry : std::filesystem::directory_iterator(world.root()))
      if (entry.path().filename() != "Trash" && entry.path().filename() != "Nembra") std::filesystem::remove_all(entry.path());
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }

  velmora::testing::FakeDriveService drive;
  SyncWorld world;
};

// The status once both sides hold `tree`: its files counted, its folders not.
inline std::string up_to_date(const DriveSides::Tree& tree) {
  const auto files = std::count_if(tree.begin(), tree.end(), [](const auto& e) { return !e.first.ends_with("/"); });
  return "Kossam is up to date (" + std::to_string(files) + " files).";
}

// Changes inside a folder renamed here before a scan, made on either layer: the store still has what
// the folder holds under its old name until the pull follows the rename, yet each change goes up in
// the cycle that sends the rename, so the service never holds a file and a folder of one name, and no
// removed file comes back.
inline void expect_changes_in_a_folder_renamed_here_to_go_up_with_it(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;  // in the renamed folder
    Tree expected;
  };
  const Case cases[] = {
      {"a file removed", [](const std::filesystem::path& d) { std::filesystem::remove(d / "a.txt"); },
       {{"D/", ""}, {"D/b.txt", "b"}}},
      {"a file replaced by a folder",
       [](const std::filesystem::path& d) {
         std::filesystem::remove(d / "a.txt");
         SyncWorld::write(d / "a.txt" / "f.txt", "in the folder");
       },
       {{"D/", ""}, {"D/a.txt/", ""}, {"D/a.txt/f.txt", "in the folder"}, {"D/b.txt", "b"}}},
      {"a file saved anew over itself (another inode)",
       [](const std::filesystem::path& d) {
         SyncWorld::write(d / "a.txt.saving", "saved");
         std::filesystem::rename(d / "a.txt.saving", d / "a.txt");
       },
       {{"D/", ""}, {"D/a.txt", "saved"}, {"D/b.txt", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld::write(root / "E" / "a.txt", "a");
    SyncWorld::write(root / "E" / "b.txt", "b");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"E/", ""}, {"E/a.txt", "a"}, {"E/b.txt", "b"}}));
    std::filesystem::rename(root / "E", root / "D");
    c.change(root / "D");
    sides.sync();
    EXPECT_EQ(sides.service(), c.expected) << "after the cycle that sent the rename";
    sides.syncs(2);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    const auto files = std::count_if(c.expected.begin(), c.expected.end(), [](const auto& e) { return !e.first.ends_with("/"); });
    EXPECT_EQ(sides.message(), "Kossam is up to date (" + std::to_string(files) + " files).");
    std::filesystem::remove_all(root / "D");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), Tree{});
  }
}

// `mkdir t; mv D t/; mv t D` there: an entry agreed on both sides moved into a folder made there that
// then took the entry's own name. The entry here follows into that folder, which is made where it
// stood; the move stands there, nothing goes to the Trash and no temporary name is left, also when the
// program dies while the entry stands aside for it, and when the user makes an entry under its old name
// before the program starts again (that one goes up beside the folder, under a conflicted name).
inline void expect_an_entry_moved_there_into_a_folder_of_its_name_to_follow(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  struct Case {
    const char* what;
    std::function<void()> make;  // the entry D at the top here
    Tree expected;
  };
  const Case cases[] = {
      {"a file", [&] { SyncWorld::write(root / "D", "file D"); }, {{"D/", ""}, {"D/D", "file D"}}},
      {"a folder", [&] { SyncWorld::write(root / "D" / "f.txt", "in D"); },
       {{"D/", ""}, {"D/D/", ""}, {"D/D/f.txt", "in D"}}},
  };
  struct Stop {
    const char* what;
    bool stops;
    std::function<void()> meanwhile;  // before the program starts again
    Tree made;                        // what that added to both sides
  };
  const Stop stops[] = {
      {"no stop", false, [] {}, {}},
      {"a stop while it stands aside", true, [] {}, {}},
      {"a stop while it stands aside, and a file made under its name",
       true, [&] { SyncWorld::write(root / "D", "mine"); }, {{"D (conflicted copy)", "mine"}}},
  };
  for (const auto& stop : stops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + stop.what);
      c.make();
      sides.syncs(2);
      const std::string entry = sides.id_of("D");
      ASSERT_FALSE(entry.empty());
      sides.drive.add_folder({"folder-t", "t"});
      if (auto file = sides.drive.file(entry)) {
        file->folder_id = "folder-t";
        sides.drive.remove_file(entry);
        sides.drive.add_file(*file);
      } else {
        auto folder = *sides.drive.folder(entry);
        folder.parent_id = "folder-t";
        sides.drive.remove_folder(entry);
        sides.drive.add_folder(folder);
      }
      auto renamed = *sides.drive.folder("folder-t");
      renamed.name = "D";
      sides.drive.remove_folder("folder-t");
      sides.drive.add_folder(renamed);
      sides.drive.clear_requests();
      if (stop.stops) {
        stop_pulls_at(PullPoint::EntryAside);
        const auto stopped = run_sync_cycle(*sides.world.core);
        stop_pulls_at(PullPoint::None);
        ASSERT_FALSE(stopped.ok());
        const auto aside = std::count_if(std::filesystem::directory_iterator(root), {}, [](const auto& top) {
          return top.path().filename().string().ends_with(".moving");
        });
        ASSERT_EQ(aside, 1) << "stopped while the entry stood aside";
        stop.meanwhile();
        sides.restart_program();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
      }
      sides.syncs(2);
      Tree expected = c.expected;
      expected.insert(stop.made.begin(), stop.made.end());
      // A conflicted copy's name without its time.
      const auto undated = [](Tree tree) {
        Tree out;
        for (auto& [path, content] : tree)
          out.emplace(path.starts_with("D (conflicted copy ") ? "D (conflicted copy)" : path, std::move(content));
        return out;
      };
      EXPECT_EQ(undated(sides.service()), expected);
      EXPECT_EQ(undated(sides.local()), expected);
      EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
      const auto file = sides.drive.file(entry);
      const auto folder = sides.drive.folder(entry);
      EXPECT_EQ(file ? file->folder_id : folder ? folder->parent_id : std::nullopt, "folder-t") << "the move there stands";
      for (const auto& request : sides.drive.requests())
        EXPECT_EQ((request.path + request.query + request.body).find(".moving"), std::string::npos)
            << request.method << " " << request.path;
      EXPECT_EQ(sides.message(), up_to_date(expected));
      for (const auto& top : std::filesystem::directory_iterator(root))
        if (top.path().filename() != "Trash" && top.path().filename() != "Nembra") std::filesystem::remove_all(top.path());
      sides.syncs(2);
      ASSERT_EQ(sides.service(), Tree{});
    }
  }
}

// `mkdir t; mv E t/; mv D t/E/; mv t D` there, for the folders D and E of ids `d` and `e`.
inline void move_d_into_e_into_t_named_d_there(DriveSides& sides, const std::string& d, const std::string& e) {
  sides.drive.add_folder({"folder-t", "t"});
  for (const auto& [id, parent] : {std::pair(e, "folder-t"), std::pair(d, e.c_str())}) {
    auto folder = *sides.drive.folder(id);
    folder.parent_id = parent;
    sides.drive.remove_folder(id);
    sides.drive.add_folder(folder);
  }
  auto renamed = *sides.drive.folder("folder-t");
  renamed.name = "D";
  sides.drive.remove_folder("folder-t");
  sides.drive.add_folder(renamed);
}

// `mkdir t; mv E t/; mv D t/E/; mv t D` there, D and E folders both sides agreed on: E follows into D
// first (where the folder t is to be made), then D steps aside for t and cannot follow before E is in
// t. Stepping back, it must not take the place of t, made meanwhile; it follows from aside once E did.
inline void expect_a_folder_stepped_aside_never_to_replace_the_folder_made_in_its_place(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  SyncWorld::write(root / "D" / "d.txt", "in D");
  SyncWorld::write(root / "E" / "e.txt", "in E");
  sides.syncs(2);
  const std::string d = sides.id_of("D"), e = sides.id_of("E");
  move_d_into_e_into_t_named_d_there(sides, d, e);
  sides.syncs(2);
  const Tree expected{{"D/", ""}, {"D/E/", ""}, {"D/E/D/", ""}, {"D/E/D/d.txt", "in D"}, {"D/E/e.txt", "in E"}};
  EXPECT_EQ(sides.service(), expected);
  EXPECT_EQ(sides.local(), expected);
  EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
  EXPECT_EQ(sides.drive.folder(d)->parent_id, e);
  EXPECT_EQ(sides.drive.folder(e)->parent_id, "folder-t");
  EXPECT_EQ(sides.message(), up_to_date(expected));
}

// The same while E's removal here waits for the user's word (its 51 files, and D's there): E keeps its place, so D,
// stepped aside for t, can neither follow nor step back onto t. It stays aside, known as D's entry over
// the cycles: nothing goes up under its hidden name, and D is not taken for removed here.
inline void expect_a_folder_left_aside_to_stay_the_items_until_it_follows(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  SyncWorld::write(root / "D" / "d.txt", "in D");
  Tree expected{{"D/", ""}, {"D/E/", ""}, {"D/E/D/", ""}, {"D/E/D/d.txt", "in D"}};
  for (int i = 0; i < 51; ++i) {
    const std::string name = "e" + std::to_string(i) + ".txt";
    SyncWorld::write(root / "E" / name, name);
    expected.emplace("D/E/" + name, name);
  }
  sides.syncs(2);
  const std::string d = sides.id_of("D"), e = sides.id_of("E");
  // Into the Trash here, which the drive leaves alone; on one device with the drive folder, also through a mount.
  std::filesystem::create_directories(root / "Trash");
  std::filesystem::rename(root / "E", root / "Trash" / "E");
  move_d_into_e_into_t_named_d_there(sides, d, e);
  sides.drive.clear_requests();
  sides.syncs(3);
  ASSERT_TRUE(sides.message().starts_with("Kossam found 52 files deleted here.")) << sides.message();
  for (const auto& request : sides.drive.requests()) {
    EXPECT_EQ((request.path + request.query + request.body).find(".moving"), std::string::npos)
        << request.method << " " << request.path;
    EXPECT_NE(request.method, "DELETE") << request.path;
  }
  EXPECT_EQ(sides.drive.folder(d)->parent_id, e);
  EXPECT_EQ(sides.service(), expected) << "nothing went up";
  const Tree local = sides.local();
  EXPECT_EQ(std::count_if(local.begin(), local.end(), [](const auto& entry) { return entry.second == "in D"; }), 1)
      << "D's file stays here, aside";

  // The user takes E back: nothing is deleted any more, so E follows into t and D into E, and all settles.
  std::filesystem::rename(root / "Trash" / "E", root / "E");
  sides.drive.clear_requests();
  sides.syncs(3);
  EXPECT_EQ(sides.message(), up_to_date(expected));
  EXPECT_EQ(sides.service(), expected);
  EXPECT_EQ(sides.local(), expected);
  EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
  EXPECT_EQ(sides.drive.folder(d)->parent_id, e);
  EXPECT_EQ(sides.drive.folder(e)->parent_id, "folder-t");
  for (const auto& request : sides.drive.requests()) {
    EXPECT_EQ((request.path + request.query + request.body).find(".moving"), std::string::npos)
        << request.method << " " << request.path;
    EXPECT_NE(request.method, "DELETE") << request.path;
  }
}

// The tree with each conflicted copy's time taken out of its name (a copy of a copy has two).
inline DriveSides::Tree undated(const DriveSides::Tree& tree) {
  DriveSides::Tree out;
  for (const auto& [path, content] : tree) {
    std::string name = path;
    for (auto at = name.find(" (conflicted copy "); at != std::string::npos; at = name.find(" (conflicted copy ", at + 1))
      name.replace(at, name.find(')', at) + 1 - at, " (conflicted copy)");
    out.emplace(name, content);
  }
  return out;
}

// Both sides hold `expected` (copies' times aside), nothing went to the Trash, no job waits and the status
// says so.
inline void expect_settled_on(DriveSides& sides, const DriveSides::Tree& expected) {
  EXPECT_EQ(undated(sides.service()), expected);
  EXPECT_EQ(sides.local(), sides.service());
  EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
  EXPECT_EQ(sides.world.rows("SELECT type FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
  EXPECT_EQ(sides.message(), up_to_date(expected));
}

// A file agreed on both sides at a.txt (written here, or made there), replaced here by a folder (empty,
// or holding b.txt), and the program stopped once the service made that folder, beside the file under
// its name, but before its job was closed.
inline void make_a_folder_at_a_stop_in_a_files_place(DriveSides& sides, bool made_there, bool holding) {
  const auto root = sides.world.root();
  if (made_there)
    sides.drive.add_file({"file-theirs", "a.txt", std::nullopt, "theirs"});
  else
    SyncWorld::write(root / "a.txt", "ours");
  sides.syncs(2);
  ASSERT_EQ(sides.service().size(), 1u);
  std::filesystem::remove(root / "a.txt");
  std::filesystem::create_directory(root / "a.txt");
  if (holding) SyncWorld::write(root / "a.txt" / "b.txt", "inside");
  ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
  const auto jobs = list_pending_mutations(sides.world.core->database).value();
  ASSERT_FALSE(jobs.empty());
  ASSERT_EQ(jobs[0].type, MutationType::CreateFolder);
  ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
  ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
  sides.restart_program();
}

// A file agreed on both sides, replaced here by a folder (empty, or holding a file), and the program
// stopped once the service made that folder but before its job was closed; then the folder replaced
// here by a file of its name. The store still holds the old file at that path, which stands for no
// folder: the folder the stop left there goes there too, in the first cycle and without a failure a
// stop after it would drop, so both sides end with the file alone and nothing shows the folder again
// here beside it.
inline void expect_a_folder_made_at_a_stop_then_replaced_by_a_file_to_go_there(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Case {
    const char* what;
    bool made_there;  // the file made there, else here
    bool holding;     // a file written in the folder
    bool stopped;     // the program stops again after the first cycle
  };
  const Case cases[] = {
      {"a file made here, an empty folder", false, false, false},
      {"a file made here, a folder holding a file", false, true, false},
      {"a file made there, a folder holding a file", true, true, false},
      {"a file made here, a stop after the first cycle", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_a_folder_at_a_stop_in_a_files_place(sides, c.made_there, c.holding);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::filesystem::remove_all(root / "a.txt");
    SyncWorld::write(root / "a.txt", "mine");
    sides.sync();
    EXPECT_EQ(sides.world.rows("SELECT type FROM mutation_jobs WHERE state = 'failed'"), std::vector<std::string>());
    if (c.stopped) {
      sides.restart_program();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    sides.syncs(2);
    const Tree expected{{"a.txt", "mine"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
    EXPECT_EQ(sides.message(), up_to_date(expected));
    sides.clear_both_sides();
  }
}

// A folder made here whose creation the service took as the program stopped (its job left running), then
// replaced here by a file of its name, while the service deleted that folder and made another of the
// name (empty, or holding a file); the creation tried again at the next start, and a stop after it. The folder there is the service's own, never the one the job sent:
// it keeps the name, and the file made here goes aside as a conflicted copy on both sides.
inline void expect_a_file_in_a_sent_folders_place_to_go_aside_from_one_made_there_again(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  const bool holdings[] = {false, true};
  for (const bool holding : holdings) {
    SCOPED_TRACE(holding ? "a folder holding a file made there" : "an empty folder made there");
    sides.sync();
    std::filesystem::create_directory(root / "E");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].type, MutationType::CreateFolder);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::filesystem::remove(root / "E");
    SyncWorld::write(root / "E", "mine");
    sides.drive.remove_folder(sides.id_of("E"));
    sides.drive.add_folder({"folder-made-there", "E"});
    if (holding) sides.drive.add_file({"file-made-there", "x.txt", std::string("folder-made-there"), "theirs"});
    // The creation tried again, and the program stopped once more before anything else was sent.
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto again = list_pending_mutations(sides.world.core->database).value();
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(again[0].type, MutationType::CreateFolder);
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), again[0]).ok());
    ASSERT_TRUE(mark_mutation_done(sides.world.core->database, again[0].id).ok());
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.syncs(3);
    Tree expected{{"E/", ""}, {"E (conflicted copy)", "mine"}};
    if (holding) expected["E/x.txt"] = "theirs";
    const auto undated = [](const Tree& tree) {
      Tree out;
      for (const auto& [path, content] : tree) {
        std::string name = path;
        if (const auto at = name.find(" (conflicted copy "); at != std::string::npos)
          name.replace(at, name.find(')', at) + 1 - at, " (conflicted copy)");
        out.emplace(name, content);
      }
      return out;
    };
    EXPECT_EQ(undated(sides.service()), expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.message(), up_to_date(expected));
    sides.clear_both_sides();
  }
}

// A folder made here (sent at a stop, its job left running, or agreed on both sides), deleted there and
// made there again under its name, while a file is written in it here; one cycle, whose pull lets the
// deleted folder go for the file waiting below it and lists the new one at its path. The folder here is
// that one: removed here before the next scan, it goes there too, unless the service wrote a file into it
// after that cycle, which the user never saw here, so the folder stays with it on both sides.
inline void expect_a_folder_made_there_again_over_one_sent_then_removed_here_to_go_there(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Case {
    const char* what;
    bool stopped;        // the creation sent as the program stopped, else agreed on both sides
    bool written_after;  // a file written there into the new folder after the cycle
    Tree expected;
  };
  const Case cases[] = {
      {"sent at a stop", true, false, {}},
      {"agreed on both sides", false, false, {}},
      {"sent at a stop, a file written there after", true, true, {{"D/", ""}, {"D/y.txt", "theirs"}}},
      {"agreed on both sides, a file written there after", false, true, {{"D/", ""}, {"D/y.txt", "theirs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sides.sync();
    std::filesystem::create_directory(root / "D");
    if (c.stopped) {
      ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
      const auto jobs = list_pending_mutations(sides.world.core->database).value();
      ASSERT_EQ(jobs.size(), 1u);
      ASSERT_EQ(jobs[0].type, MutationType::CreateFolder);
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
      sides.restart_program();
    } else {
      sides.syncs(2);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.drive.remove_folder(sides.id_of("D"));
    sides.drive.add_folder({"folder-made-there", "D"});
    SyncWorld::write(root / "D" / "a.txt", "mine");
    sides.sync();
    if (c.written_after) sides.drive.add_file({"file-written-there", "y.txt", std::string("folder-made-there"), "theirs"});
    std::filesystem::remove_all(root / "D");
    sides.syncs(3);
    expect_settled_on(sides, c.expected);
    sides.clear_both_sides();
  }
}

// The same folder removed here instead, while the service changed the file, the folder, both or neither
// (the file edited; a file written into the folder, in the other case of the one here). What changed
// there stays: an edit beats a deletion, and a folder the service put a file in is not deleted. When
// both stay, the folder, which took the file's name, goes aside as a conflicted copy on both sides, never
// left under the file's name there while it stands numbered here. Its rename there refused once (then
// the program stopped, or not) leaves it aside here alone: that rename waits and goes next, and the
// deletion tried again never takes the file the pull brought into the name for the folder sent.
inline void expect_a_folder_made_at_a_stop_then_removed_here_to_leave_the_name_to_the_file(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  enum class Rename { Sent, Refused, RefusedThenStop };
  struct Case {
    const char* what;
    bool edited;    // the file edited there
    bool written;   // a file written into the folder there
    Rename rename;  // the folder's rename there, as it goes aside
    Tree expected;
  };
  const Tree both{{"a.txt", "theirs, edited"}, {"a (conflicted copy).txt/", ""}, {"a (conflicted copy).txt/B.txt", "theirs"}};
  const Case cases[] = {
      {"both changed there", true, true, Rename::Sent, both},
      {"both changed there, the folder's rename there refused once", true, true, Rename::Refused, both},
      {"both changed there, the folder's rename there refused, then a stop", true, true, Rename::RefusedThenStop, both},
      {"the file edited there", true, false, Rename::Sent, {{"a.txt", "theirs, edited"}}},
      {"a file written into the folder there", false, true, Rename::Sent, {{"a.txt/", ""}, {"a.txt/B.txt", "theirs"}}},
      {"neither changed there", false, false, Rename::Sent, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_a_folder_at_a_stop_in_a_files_place(sides, false, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string file = sides.id_of("a.txt");
    std::string folder;
    for (const auto& f : sides.drive.folders())
      if (f.name == "a.txt") folder = f.id;
    ASSERT_FALSE(folder.empty());
    if (c.written) sides.drive.add_file({"file-written-there", "B.txt", folder, "theirs"});
    std::filesystem::remove_all(root / "a.txt");
    if (c.edited) sides.drive.set_content(file, "theirs, edited");
    if (c.rename != Rename::Sent) {
      sides.drive.fail_next("/desktop/user/folders/" + folder, 500);
      sides.sync();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      if (sides.message().starts_with("Kossam is up to date")) {
        EXPECT_EQ(sides.local(), sides.service());
      }
      if (c.rename == Rename::RefusedThenStop) sides.restart_program();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    sides.syncs(3);
    expect_settled_on(sides, c.expected);
    sides.clear_both_sides();
  }
}

// A folder made here whose creation the service took up as the program stopped, its reply lost (the
// store never held that folder), then removed here; the retry finds it gone here and the folder there
// unknown to the store, also while the store still holds another folder of its name: an agreed one
// renamed here (the rename sent before the stop, the store following at the next pull), kept or removed
// too. The sent folder goes there as removed here, never back as one made there; one the service's user
// put a file in since stays, with it.
inline void expect_a_folder_sent_as_the_program_stopped_then_removed_here_to_go_there(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  enum class Other { None, RenamedHere, RenamedThenRemoved };
  struct Case {
    const char* what;
    Other other;         // an agreed folder D, changed here before the new D was made
    bool written_there;  // a file put in the sent folder there
    Tree expected;
  };
  const Case cases[] = {
      {"no other folder of its name", Other::None, false, {}},
      {"another renamed here", Other::RenamedHere, false, {{"M/", ""}}},
      {"another renamed here, then removed", Other::RenamedThenRemoved, false, {}},
      {"a file put in it there", Other::None, true, {{"D/", ""}, {"D/x.txt", "theirs"}}},
      {"another renamed here, a file put in it there", Other::RenamedHere, true,
       {{"D/", ""}, {"D/x.txt", "theirs"}, {"M/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sides.sync();
    if (c.other != Other::None) {
      std::filesystem::create_directory(root / "D");
      sides.syncs(2);
      std::filesystem::rename(root / "D", root / "M");
    }
    std::filesystem::create_directory(root / "D");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    for (const auto& job : jobs) {
      if (job.type == MutationType::CreateFolder) {
        ASSERT_NO_FATAL_FAILURE(sides.push_cut_off_before_its_reply(job));
        break;
      }
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, job.id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), job).ok());
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, job.id).ok());
    }
    ASSERT_EQ(sides.drive.folders().size(), c.other == Other::None ? 1u : 2u) << "the service made the folder";
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::filesystem::remove(root / "D");
    if (c.other == Other::RenamedThenRemoved) std::filesystem::remove(root / "M");
    if (c.written_there)
      for (const auto& f : sides.drive.folders())
        if (f.name == "D") sides.drive.add_file({"file-theirs", "x.txt", f.id, "theirs"});
    sides.syncs(3);
    expect_settled_on(sides, c.expected);
    sides.clear_both_sides();
  }
}

// A new file the service accepted as the program died (its job done), then renamed there, and a file
// the service's user wrote under the name it left: a pull stopped at each of its points, the program
// starting again, goes on as the pull run to its end. The file here is the renamed one and takes its new
// name; the other comes in under the old one. It was kept aside as a conflicted copy and sent again, and
// the mount showed the renamed file beside it, so the service held its bytes twice.
inline void expect_a_file_sent_at_a_crash_and_renamed_there_to_leave_its_name_to_a_file_made_there(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  const auto& stops = kPullStops;
  for (const auto& [stop, stopped_where] : stops) {
    SCOPED_TRACE(stopped_where);
    ASSERT_NO_FATAL_FAILURE(sides.send_closed("b.txt", "sent"));
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto sent = sides.drive.files().at(0);
    sides.drive.remove_file(sent.id);
    sent.name = "c.txt";
    sides.drive.add_file(sent);
    sides.drive.add_file({"file-theirs", "b.txt", std::nullopt, "theirs"});
    if (stop != PullPoint::None) {
      sides.stop_a_pull_at(stop);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      const Tree here = sides.local();
      EXPECT_EQ(std::count_if(here.begin(), here.end(), [](const auto& entry) { return entry.second == "sent"; }), 1)
          << "shown here a second time: " << ::testing::PrintToString(here);
    }
    sides.syncs(2);
    const Tree expected{{"b.txt", "theirs"}, {"c.txt", "sent"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.id_of("c.txt"), sent.id);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
    EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
    EXPECT_EQ(sides.message(), up_to_date(expected));
    sides.clear_both_sides();
    sides.drive.clear_requests();
  }
}

// A new file the service accepted as the program died (its job not marked done), whose retry then failed
// (the service failing every listing for one cycle) before the program stopped again: the failed job is
// all that tells the file there for the one here, so the next start keeps it. Left as it was, renamed
// or removed here after that start, the service holds the file once, where the user put it (a start
// that dropped the job left the first send there beside the renamed file sent anew, and brought the
// removed one back).
inline void expect_a_file_accepted_at_a_crash_whose_retry_failed_to_go_up_once(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Case {
    const char* what;
    std::function<void()> change;  // here, after the second start
    Tree expected;
  };
  const Case cases[] = {
      {"left as it was", [] {}, {{"a.txt", "sent"}}},
      {"renamed here", [&] { std::filesystem::rename(root / "a.txt", root / "b.txt"); }, {{"b.txt", "sent"}}},
      {"removed here", [&] { std::filesystem::remove(root / "a.txt"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sides.send("a.txt", "sent", false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.drive.fail_next("/desktop/user/files", 500, 100);
    EXPECT_FALSE(run_sync_cycle(*sides.world.core).ok());
    sides.drive.fail_next("/desktop/user/files", 500, 0);
    ASSERT_EQ(sides.world.rows("SELECT state FROM mutation_jobs WHERE state <> 'done'"), std::vector<std::string>{"failed"});
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    c.change();
    sides.syncs(2);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
    if (!sides.service().empty()) sides.clear_both_sides();
    sides.drive.clear_requests();
  }
}

// A folder agreed on both sides, replaced here by a file that the service took as the program died (its
// job closed or not) before the folder's deletion went; the service then renamed that file or moved it
// into another folder, and here the file was replaced by a folder again (empty, or holding a file). That
// folder is the agreed one made again, which the store still holds at the path the file went up from:
// it stands for no file, so the file went from here and goes there too, never back here under the name
// the service gave it.
inline void expect_a_file_sent_in_a_folders_place_then_replaced_by_it_again_to_go_there(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Case {
    const char* what;
    bool into_folder;  // moved there into E, else renamed there
    bool holding;      // a file written in the folder made again here
    bool closed;       // the send's job closed before the stop, else left running
  };
  const Case cases[] = {
      {"renamed there, a folder holding a file made again here", false, true, true},
      {"renamed there, an empty folder made again here", false, false, true},
      {"moved there into a folder, a folder holding a file made again here", true, true, true},
      {"renamed there, its job not closed, a folder holding a file made again here", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(root / "D");
    std::filesystem::create_directory(root / "E");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"D/", ""}, {"E/", ""}}));
    std::filesystem::remove(root / "D");
    SyncWorld::write(root / "D", "mine");
    sides.send_the_new_kind_before_the_deletion(c.closed);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto sent = sides.drive.files();
    ASSERT_EQ(sent.size(), 1u);
    sides.drive.remove_file(sent[0].id);
    if (c.into_folder)
      sent[0].folder_id = sides.id_of("E");
    else
      sent[0].name = "b.txt";
    sides.drive.add_file(sent[0]);
    std::filesystem::remove(root / "D");
    std::filesystem::create_directory(root / "D");
    if (c.holding) SyncWorld::write(root / "D" / "f.txt", "inside");
    sides.syncs(3);
    Tree expected{{"D/", ""}, {"E/", ""}};
    if (c.holding) expected["D/f.txt"] = "inside";
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_FALSE(sides.drive.file(sent[0].id).has_value()) << "the sent file stayed there";
    EXPECT_EQ(sides.world.rows("SELECT type FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(expected));
    sides.clear_both_sides();
  }
}

// A folder agreed on both sides (holding f.txt), replaced here by a file that the service took as the
// program died (its job closed or not) before the folder's deletion went; then the service changed the
// folder (a file written in it, or f.txt edited), the file, both or neither, and the file here was left
// or removed. What changed there stays: an edit beats a deletion, and the rest of the folder goes. When
// both stay, the file, which took the folder's name, goes aside as a conflicted copy on both sides; the
// folder keeps its name, never put aside for the file nor left beside it under one name there.
inline void expect_a_file_sent_in_a_folders_place_then_changed_there_to_keep_what_changed(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  enum class Folder { Unchanged, Written, Edited };
  struct Case {
    const char* what;
    Folder folder;  // what the service did in the folder
    bool edited;    // the file sent edited there
    bool removed;   // the file removed here, else left
    bool closed;    // the send's job closed before the stop, else left running
    Tree expected;
  };
  const Tree edited_aside{{"D (conflicted copy)", "mine, edited there"}};
  // Left here, the bytes sent stay beside the service's edit as a copy of their own (the pull finds the
  // send changed there before it ever listed it).
  const Tree kept_beside{{"D (conflicted copy) (conflicted copy)", "mine"}};
  const auto with = [](Tree tree, const Tree& more) {
    tree.insert(more.begin(), more.end());
    return tree;
  };
  const Tree written{{"D/", ""}, {"D/g.txt", "theirs"}};
  const Tree edited_in{{"D/", ""}, {"D/f.txt", "in D, edited there"}};
  const Case cases[] = {
      {"both changed there (a file written in the folder), the file removed here", Folder::Written, true, true, true,
       with(written, edited_aside)},
      {"both changed there (a file edited in the folder), the file removed here", Folder::Edited, true, true, true,
       with(edited_in, edited_aside)},
      {"both changed there, the file removed here, its job not closed", Folder::Written, true, true, false,
       with(written, edited_aside)},
      {"both changed there, the file left here", Folder::Written, true, false, true,
       with(written, with(edited_aside, kept_beside))},
      {"the folder changed there, the file removed here", Folder::Written, false, true, true, written},
      {"the folder changed there, the file removed here, its job not closed", Folder::Edited, false, true, false,
       edited_in},
      {"the folder changed there, the file left here", Folder::Edited, false, false, true,
       with(edited_in, {{"D (conflicted copy)", "mine"}})},
      {"the file edited there, removed here", Folder::Unchanged, true, true, true, {{"D", "mine, edited there"}}},
      {"the file edited there, removed here, its job not closed", Folder::Unchanged, true, true, false,
       {{"D", "mine, edited there"}}},
      {"the file edited there, left here", Folder::Unchanged, true, false, true,
       {{"D", "mine, edited there"}, {"D (conflicted copy)", "mine"}}},
      {"neither changed there, the file removed here", Folder::Unchanged, false, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld::write(root / "D" / "f.txt", "in D");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"D/", ""}, {"D/f.txt", "in D"}}));
    const std::string folder = sides.id_of("D");
    // Written beside the folder first, so the file never takes the folder's inode number.
    SyncWorld::write(root / "D.new", "mine");
    std::filesystem::remove_all(root / "D");
    std::filesystem::rename(root / "D.new", root / "D");
    sides.send_the_new_kind_before_the_deletion(c.closed);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string sent;
    for (const auto& f : sides.drive.files())
      if (f.name == "D") sent = f.id;
    ASSERT_FALSE(sent.empty());
    if (c.folder == Folder::Written) sides.drive.add_file({"file-written-there", "g.txt", folder, "theirs"});
    if (c.folder == Folder::Edited) sides.drive.set_content(sides.id_of("f.txt"), "in D, edited there");
    if (c.edited) sides.drive.set_content(sent, "mine, edited there");
    if (c.removed) std::filesystem::remove(root / "D");
    sides.syncs(3);
    expect_settled_on(sides, c.expected);
    sides.clear_both_sides();
  }
}

// An edit here sent as a new file replacing the agreed one (the job closed, or left running as the
// program died), which the service then renamed or moved; before any pull listed it, the file was
// removed or renamed here, and another agreed file renamed here onto its name, that rename sent as the
// program died before its pull, and then removed or left. The file stored at that name is the other
// one: the sent file went from here (or moved here), never back under the name the service gave it.
inline void expect_an_edit_sent_then_moved_there_while_another_file_took_its_name_here_to_go(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  struct Case {
    const char* what;
    bool into_folder;   // moved there into E, else renamed there
    bool renamed_here;  // the sent file renamed here to d.txt, else removed
    bool closed;        // the send's job closed before the stop, else left running
    bool other_removed; // the other file removed here after it took the name
  };
  const Case cases[] = {
      {"renamed there, removed here, the other removed", false, false, true, true},
      {"moved there, removed here, the other removed", true, false, true, true},
      {"renamed there, renamed here, the other removed", false, true, true, true},
      {"renamed there, removed here, its job not closed, the other removed", false, false, false, true},
      {"renamed there, removed here, the other left", false, false, true, false},
      {"moved there, renamed here, the other left", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(root / "E");
    SyncWorld::write(root / "a.txt", "one");
    SyncWorld::write(root / "c.txt", "other");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"E/", ""}, {"a.txt", "one"}, {"c.txt", "other"}}));
    sides.send("a.txt", "two", c.closed);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto id = sides.id_of("a.txt");
    auto sent = sides.drive.file(id);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sides.service().at("a.txt"), "two");
    sides.drive.remove_file(id);
    if (c.into_folder)
      sent->folder_id = sides.id_of("E");
    else
      sent->name = "b.txt";
    sides.drive.add_file(*sent);
    if (c.renamed_here)
      std::filesystem::rename(root / "a.txt", root / "d.txt");
    else
      std::filesystem::remove(root / "a.txt");
    std::filesystem::rename(root / "c.txt", root / "a.txt");
    // Every job sent, none of them closed, and no pull.
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    for (const auto& job : jobs) {
      (void)mark_mutation_running(sides.world.core->database, job.id);
      (void)push_mutation(*sides.world.core, sides.world.session(), job);
    }
    sides.restart_program();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (c.other_removed) std::filesystem::remove(root / "a.txt");
    sides.syncs(3);
    Tree expected{{"E/", ""}};
    if (c.renamed_here) expected["d.txt"] = "two";
    if (!c.other_removed) expected["a.txt"] = "other";
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
    EXPECT_EQ(sides.message(), up_to_date(expected));
    sides.clear_both_sides();
  }
}

// A file's bytes copied onto `to` in place, as `cp` does; with `attributes`, every extended attribute
// the layer shows goes along, as `cp -a` does (the program's mark with it on a plain folder, never
// through the mount, which shows none of its own).
inline void copy_file_here(const std::filesystem::path& from, const std::filesystem::path& to, bool attributes) {
  SyncWorld::write(to, velmora::testing::read_file(from));
  if (!attributes) return;
  std::string names(4096, '\0');
  const ssize_t listed = ::llistxattr(from.c_str(), names.data(), names.size());
  ASSERT_GE(listed, 0) << from;
  names.resize(static_cast<size_t>(listed));
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(4096, '\0');
    const ssize_t got = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    ASSERT_GE(got, 0) << name;
    ASSERT_EQ(::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<size_t>(got), 0), 0) << name;
  }
}

// Another agreed file c.txt put at a.txt's path here: renamed onto it (and edited there), or copied
// onto it, or to it once it was removed (bytes only, or keeping what the layer shows of its extended
// attributes), and then removed; or a.txt renamed onto c.txt. Each also after a.txt's edit was queued:
// sent in the same cycle, before any scan saw the change, or waiting while the next scan sees it; or
// sent as the program died, its retry meeting the change (c.txt renamed onto a.txt replaces that send
// there, as it would had the send completed first). The file each name holds here is what both sides
// keep: the user's edit goes up, whichever file's mark it carries, nothing the user put over goes to
// the Trash, and no cycle says both sides are up to date before they are.
inline void expect_another_file_put_at_an_edited_files_path_here_to_go(DriveSides& sides) {
  using Tree = DriveSides::Tree;
  const auto root = sides.world.root();
  const auto a = root / "a.txt", c = root / "c.txt";
  struct Case {
    const char* what;
    std::function<void()> change;
    Tree expected;  // with a.txt "one" before the change, else "two"
    Tree expected_edited;
  };
  const Case cases[] = {
      {"c.txt renamed onto a.txt", [&] { std::filesystem::rename(c, a); }, {{"a.txt", "other"}}, {{"a.txt", "other"}}},
      {"a.txt renamed onto c.txt", [&] { std::filesystem::rename(a, c); }, {{"c.txt", "one"}}, {{"c.txt", "two"}}},
      {"c.txt renamed onto a.txt and edited",
       [&] {
         std::filesystem::rename(c, a);
         SyncWorld::write(a, "three");
       },
       {{"a.txt", "three"}}, {{"a.txt", "three"}}},
      {"c.txt copied onto a.txt, then removed",
       [&] {
         copy_file_here(c, a, false);
         std::filesystem::remove(c);
       },
       {{"a.txt", "other"}}, {{"a.txt", "other"}}},
      {"c.txt copied onto a.txt with its attributes, then removed",
       [&] {
         copy_file_here(c, a, true);
         std::filesystem::remove(c);
       },
       {{"a.txt", "other"}}, {{"a.txt", "other"}}},
      {"a.txt removed, c.txt copied to its name with its attributes, then removed",
       [&] {
         std::filesystem::remove(a);
         copy_file_here(c, a, true);
         std::filesystem::remove(c);
       },
       {{"a.txt", "other"}}, {{"a.txt", "other"}}},
      {"c.txt copied onto a.txt with its attributes and kept",
       [&] { copy_file_here(c, a, true); }, {{"a.txt", "other"}, {"c.txt", "other"}},
       {{"a.txt", "other"}, {"c.txt", "other"}}},
  };
  enum class Edit { None, SentAtOnce, Waiting, Retried };
  for (const Edit edit : {Edit::None, Edit::SentAtOnce, Edit::Waiting, Edit::Retried}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (edit == Edit::None         ? ""
                                          : edit == Edit::SentAtOnce ? ", after a.txt's edit was queued and before it was sent"
                                          : edit == Edit::Waiting    ? ", while a.txt's edit waits"
                                                                     : ", after a.txt's edit was sent as the program died"));
      SyncWorld::write(a, "one");
      SyncWorld::write(root / "c.txt", "other");
      sides.syncs(2);
      ASSERT_EQ(sides.service(), (Tree{{"a.txt", "one"}, {"c.txt", "other"}}));
      if (edit == Edit::Retried) {
        sides.send("a.txt", "two", false);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        sides.restart_program();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
      } else if (edit != Edit::None) {
        SyncWorld::write(a, "two");
        ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
      }
      c.change();
      if (edit == Edit::SentAtOnce) {
        // The rest of the cycle that queued the edit: its jobs sent as they were queued, then the pull.
        const auto jobs = list_pending_mutations(sides.world.core->database).value();
        for (const auto& job : jobs) {
          ASSERT_TRUE(mark_mutation_running(sides.world.core->database, job.id).ok());
          const auto pushed = push_mutation(*sides.world.core, sides.world.session(), job);
          if (pushed)
            ASSERT_TRUE(mark_mutation_done(sides.world.core->database, job.id).ok());
          else
            ASSERT_TRUE(mark_mutation_failed(sides.world.core->database, job.id, pushed.error().message()).ok());
        }
        ASSERT_TRUE(pull_remote_tree(*sides.world.core).ok());
      }
      // Up to date only once both sides agree: no cycle leaves the change unsent and says so.
      for (int cycle = 1; cycle <= 3; ++cycle) {
        sides.sync();
        if (sides.message().starts_with("Kossam is up to date")) {
          EXPECT_EQ(sides.service(), sides.local()) << "after cycle " << cycle;
        }
      }
      const Tree& expected = edit == Edit::None ? c.expected : c.expected_edited;
      EXPECT_EQ(sides.service(), expected);
      EXPECT_EQ(sides.local(), expected);
      EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
      EXPECT_EQ(sides.message(), up_to_date(expected));
      sides.clear_both_sides();
    }
  }
}

}  // namespace velmora::core::testing
