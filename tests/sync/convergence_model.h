// The whole engine against a model: seeded random sequences of steps on both sides (files and folders
// made, written, edited, renamed, moved and deleted here and on the fake drive service), syncs, and
// crashes mid-push with restarts, and what users and machines do besides: names that differ only in
// letter case, edits that put size and modification time back, an entry replaced by one of the other
// kind, the clock stepped back or forward, a file written here while the pull downloads it, a stop
// of the program at each step of a pull; and what the machine takes away until the next sync point:
// the drive folder (whose cycle must be refused, with nothing sent) and room on the disk (whose downloads
// fail part way, and whose status is never "up to date"). No file is read here or held there cut
// short. After a final quiet sync both sides hold the same tree, nothing is doubled, nothing the user
// wrote here at a sync point is lost, nor anything written there that no user deleted or wrote over
// since, and no temporary file is left; a sequence with stops in pulls settles
// after each stop, and ends, as it does with its pulls run to their end. A failing
// sequence is shrunk and printed with its seed as a table row to keep. The plain drive folder runs it
// here; a layer that serves the folder (the FUSE mount) overrides the start, stop and refresh hooks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <utility>

#include "base/clock.h"
#include "base/os_error.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/sync/file_download.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core::model {

using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

// What the machine takes away until the next sync point: the drive folder (the mount lost, or the
// plain folder swapped for an empty one), and room on the disk. Drawn by random sequences as well.
#define VELMORA_MODEL_LOSS_OPS(X) X(LoseMount) X(FullDisk)

// Printed by name, so a shrunk sequence pastes back as a kept row.
// Steps that land inside a pull: a file written here while a download is on its way, a stop amid it.
#define VELMORA_MODEL_PULL_OPS(X) X(EditDuringDownload) X(StopInPull)
#define VELMORA_MODEL_OPS(X)                                                                             \
  X(Write) X(Edit) X(Rename) X(Move) X(Delete) X(MakeFolder) X(RenameFolder) X(MoveFolder) X(DeleteFolder) \
  X(ServiceWrite) X(ServiceEdit) X(ServiceRename) X(ServiceMove) X(ServiceDelete) X(ServiceMakeFolder)      \
  X(ServiceRenameFolder) X(ServiceMoveFolder) X(ServiceDeleteFolder) X(Sync) X(Crash)                      \
  X(WriteOtherCase) X(ServiceWriteOtherCase) X(EditKeepingStamp) X(ClockBack) X(ClockForward)               \
  VELMORA_MODEL_PULL_OPS(X)                                                                                \
  X(ReplaceFileWithFolder) X(ReplaceFolderWithFile) X(DeleteFolderWhileSent) X(AppendWhileSent)            \
  VELMORA_MODEL_LOSS_OPS(X)

#define VELMORA_MODEL_ENUM(name) name,
enum class Op { VELMORA_MODEL_OPS(VELMORA_MODEL_ENUM) };
#undef VELMORA_MODEL_ENUM

inline const char* op_name(Op op) {
#define VELMORA_MODEL_NAME(name) #name,
  static const char* const kNames[] = {VELMORA_MODEL_OPS(VELMORA_MODEL_NAME)};
#undef VELMORA_MODEL_NAME
  return kNames[static_cast<int>(op)];
}
// The ops random sequences draw from (by weight: see op_weights); those after ReplaceFolderWithFile are
// for kept sequences only.
inline constexpr int kOpCount = static_cast<int>(Op::ReplaceFolderWithFile) + 1;

// Where StopInPull stops its pull: its first choice, modulo these.
inline constexpr PullPoint kPullPoints[] = {PullPoint::ListingStored, PullPoint::GoneFilesLeft,
                                            PullPoint::EntriesFollowed, PullPoint::FileBrought,
                                            PullPoint::FilesAgreed,     PullPoint::GoneFoldersLeft};
// Drawn besides the first kOpCount, each as often as one of them.
inline constexpr Op kLossOps[] = {Op::LoseMount, Op::FullDisk};

struct Step {
  Op op;
  uint32_t a = 0, b = 0, c = 0;  // choices, read modulo what exists when the step runs
};

inline std::string describe(const std::vector<Step>& steps) {
  std::ostringstream out;
  for (const auto& s : steps) out << "  {Op::" << op_name(s.op) << ", " << s.a << ", " << s.b << ", " << s.c << "},\n";
  return out.str();
}

inline const char* const kFileNames[] = {"a.txt", "b.txt", "c.txt"};
inline const char* const kFolderNames[] = {"D", "E", "F"};
// A file name of the list with its first letter in upper case: one entry beside "a.txt", never it.
inline std::string other_case(const char* name) {
  std::string upper(name);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  return upper;
}

// The system clock moved by an offset a step sets: a clock stepped back or forward while the program runs.
class SteppedClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load());
  }
  // Back an hour, or forward half of one, never more than half an hour ahead of the real clock.
  void step(bool forward) {
    const int64_t to = offset_.load() + (forward ? 1800 : -3600);
    if (to <= 1800) offset_ = to;
  }
  void reset() { offset_ = 0; }

 private:
  std::atomic<int64_t> offset_{0};
};
// A file and a folder no step touches, kept on both sides through every sequence.
inline constexpr const char* kAnchor = "anchor.txt";
inline constexpr const char* kAnchorFolder = "anchor";

class ModelRun {
 public:
  ModelRun() {
    world_.use_drive(drive_);
    drive_.keep_tree_whole(true);
  }
  virtual ~ModelRun() = default;

  // Empty or the first broken promise.
  std::string run(const std::vector<Step>& steps) {
    std::string failed = run_once(steps);
    if (!failed.empty() || std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.op == Op::StopInPull; }))
      return failed;
    // A stop repeats work and never reverses a change: the same steps with pulls that run to their end
    // settle on the same trees after each stop, and at the end.
    auto stopped = std::move(settled_);
    const auto stopped_writes = std::move(settled_writes_);
    stops_pulls_ = false;
    failed = run_once(steps);
    stops_pulls_ = true;
    if (!failed.empty()) return "with the pulls run to their end: " + failed;
    // A stop may leave a file to the layer's fetch at the next sync point's read (the name shown again
    // by the start's refresh) rather than to a cycle's download: a write meant to land in that download
    // then never happened, or happened later, in another file's download: the user did less by that
    // point in one run than in the other, and the trees are compared no further.
    // A conflicted copy is named after the entry it stood beside when it was made, which a stop may
    // change (the service renamed it meanwhile): the copy's bytes count, not its base name.
    auto copies_unnamed = [](std::vector<std::string> tree) {
      static const std::regex kCopyName(R"((here |there |/)[^/=]*? \(conflicted copy\))");
      for (auto& e : tree) e = std::regex_replace(e, kCopyName, "$1(conflicted copy)");
      std::sort(tree.begin(), tree.end());
      return tree;
    };
    for (size_t i = 0; i < stopped.size() && i < settled_.size(); ++i) {
      if (stopped_writes[i] != settled_writes_[i]) return {};
      if (copies_unnamed(stopped[i]) == copies_unnamed(settled_[i])) continue;
      std::ostringstream out;
      out << "a stop in a pull settled elsewhere than a pull run to its end (" << (i + 1 == stopped.size() ? "at the end" : "stop " + std::to_string(i + 1)) << ")\n  stopped:";
      for (const auto& e : stopped[i]) out << " " << e << ";";
      out << "\n  whole:  ";
      for (const auto& e : settled_[i]) out << " " << e << ";";
      return out.str();
    }
    return {};
  }

  // Whether each step first reads every file here (which fetches every placeholder), as a user who
  // opens what they see does; otherwise only a sync point reads them, so placeholders stay unread.
  void reads_each_step(bool reads) { reads_each_step_ = reads; }
  bool reads_each_step() const { return reads_each_step_; }
  // How many pulls the last run's StopInPull steps stopped (a pull that never reaches its stop runs whole).
  int pulls_stopped() const { return pulls_stopped_; }

 protected:
  // What serves the drive folder: nothing for the plain folder.
  virtual std::string start_layer() { return {}; }
  virtual void stop_layer() {}
  // After a cycle, as the program asks the provider to refresh its placeholders.
  virtual std::string after_sync() { return {}; }
  // Where the layer keeps the entries, also swept for temporary files.
  virtual std::optional<std::filesystem::path> content_folder() const { return std::nullopt; }

  std::filesystem::path root() const { return world_.root(); }

  FakeDriveService drive_;
  testing::SyncWorld world_;
  SteppedClock clock_;
  ScopedTime time_{&clock_};

  void reset() {
    stop_layer();
    folder_lost_ = false;
    in_cycle_ = false;
    disk_full_.reset();
    misread_.clear();
    drive_.clear_requests();
    drive_.before_reply(nullptr);
    clock_.reset();
    protected_.clear();
    removed_.clear();
    removed_versions_.clear();
    removed_folders_.clear();
    listed_folder_ids_.clear();
    changed_there_.clear();
    syncs_ = 0;
    folders_changed_since_sync_ = false;
    moved_there_.clear();
    versions_there_.clear();
    touched_here_.clear();
    touched_unseen_ = false;
    folders_moved_here_ = false;
    appended_.clear();
    superseded_.clear();
    written_in_download_.clear();
    downloads_written_ = 0;
    service_versions_.clear();
    written_there_.clear();
    listed_there_.clear();
    shown_here_.clear();
    held_by_unsent_.clear();
    next_version_ = 0;
    next_id_ = 0;
    if (!back_to_start()) start_afresh();
    if (auto failed = start_layer(); !failed.empty()) ADD_FAILURE() << failed;
  }

  // Both sides emptied, the anchors written and synced.
  void start_afresh() {
    world_.exec("DELETE FROM items; DELETE FROM mutation_jobs;");
    for (const auto& f : drive_.files()) drive_.remove_file(f.id);
    for (const auto& f : drive_.folders()) drive_.remove_folder(f.id);
    std::error_code ignored;
    std::filesystem::create_directories(root(), ignored);
    for (const auto& entry : std::filesystem::directory_iterator(root(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    if (auto content = content_folder()) std::filesystem::remove_all(*content, ignored);
    world_.use_drive(drive_);
    velmora::testing::write_file(root() / kAnchor, "anchor\n");
    std::filesystem::create_directory(root() / kAnchorFolder, ignored);
    (void)run_sync_cycle(*world_.core);
    keep_start();
  }

  // The start every later sequence goes back to, taken once it is synced: the store's bytes, the
  // service's entries and the stamps of every entry here; with a layer, also the attributes of the
  // folder itself (its mark) and the mark the data folder records, which the layer's start changes.
  struct Start {
    std::string store;
    std::vector<velmora::testing::FakeFile> files;
    std::vector<velmora::testing::FakeFolder> folders;
    std::map<std::string, std::string> here;
    std::map<std::string, std::string> root_attributes;
    std::optional<std::string> mark;
    // With a layer, each folder's own state, which its refresh changes when it makes an empty folder
    // again as a placeholder in place.
    struct Folder {
      struct stat st {};
      std::map<std::string, std::string> attributes;
    };
    std::map<std::string, Folder> folders_here;
  };
  std::optional<Start> start_;

  // The extended attributes of `path` (not followed), by name.
  static std::map<std::string, std::string> attributes_of(const std::filesystem::path& path) {
    std::map<std::string, std::string> out;
    std::string names(4096, '\0');
    const ssize_t listed = ::llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; listed > 0 && at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
      const char* name = names.data() + at;
      std::string value(4096, '\0');
      const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
      value.resize(got > 0 ? static_cast<size_t>(got) : 0);
      out[name] = got < 0 ? "?" : value;
    }
    return out;
  }

  // Every entry here (the program's own included) by relative path, with what a change of it moves.
  // With a layer, the start's entries come back from its content folder by rename, which only moves
  // their change times (as the layer's start does again): their attributes are compared instead.
  std::map<std::string, std::string> stamps_here() const {
    const bool layered = content_folder().has_value();
    std::map<std::string, std::string> out;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      std::ostringstream stamp;
      stamp << st.st_ino << " " << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
            << st.st_mtim.tv_nsec;
      if (layered) {
        for (const auto& [name, value] : attributes_of(it->path())) stamp << " " << name << "=" << value;
        if (S_ISREG(st.st_mode)) stamp << " " << velmora::testing::read_file(it->path());
      } else {
        stamp << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
      }
      out[it->path().lexically_relative(root()).string()] = stamp.str();
    }
    return out;
  }

  void keep_start() {
    start_.reset();
    Start start;
    const bool stored = world_.core->database.with_connection([&](sqlite3* conn) {
      sqlite3_int64 size = 0;
      unsigned char* bytes = sqlite3_serialize(conn, "main", &size, 0);
      if (!bytes) return false;
      start.store.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
      sqlite3_free(bytes);
      return true;
    });
    if (!stored) return;
    start.files = drive_.files();
    start.folders = drive_.folders();
    start.here = stamps_here();
    if (content_folder()) {
      std::error_code ignored;
      for (auto it = std::filesystem::recursive_directory_iterator(root(), ignored);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        Start::Folder folder;
        if (::lstat(it->path().c_str(), &folder.st) != 0 || !S_ISDIR(folder.st.st_mode)) continue;
        folder.attributes = attributes_of(it->path());
        start.folders_here[it->path().lexically_relative(root()).string()] = std::move(folder);
      }
      start.root_attributes = attributes_of(root());
      if (auto mark = velmora::read_file_bytes(mark_file()); mark.ok()) start.mark = *mark;
    }
    start_ = std::move(start);
  }
  // A start's folder the layer's refresh made again in place (the same inode) gets its mode, attributes
  // and modification time back; one made anew keeps another inode, and the stamps tell.
  void put_back_folders() const {
    for (const auto& [relative, was] : start_->folders_here) {
      const auto path = root() / relative;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != was.st.st_ino) continue;
      ::chmod(path.c_str(), was.st.st_mode & 07777);
      for (const auto& [name, value] : attributes_of(path))
        if (!was.attributes.contains(name)) ::lremovexattr(path.c_str(), name.c_str());
      for (const auto& [name, value] : was.attributes) ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
      const struct timespec times[2] = {{0, UTIME_OMIT}, was.st.st_mtim};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  std::filesystem::path mark_file() const { return world_.core->config.data_dir / kDriveMarkFileName; }

  // Back to the start kept: what a sequence added here goes, and the start's own entries must be as
  // they were (else, false: the fresh start clears everything); the store comes back byte for byte
  // under a program started anew, and the service holds the start's entries alone. A layer's content
  // folder gives the start's entries back to the folder under it and goes, as the fresh start has it.
  bool back_to_start() {
    if (!start_ || world_.core.use_count() != 1) return false;
    std::error_code ignored;
    if (auto content = content_folder()) {
      for (const auto& [relative, stamp] : start_->here) {
        const std::filesystem::path name(relative);
        if (std::next(name.begin()) != name.end() || !std::filesystem::exists(*content / name, ignored)) continue;
        std::filesystem::remove_all(root() / name, ignored);
        std::filesystem::rename(*content / name, root() / name, ignored);
      }
      std::filesystem::remove_all(*content, ignored);
      if (std::filesystem::exists(*content, ignored)) return false;
    }
    std::vector<std::filesystem::path> added;
    for (auto it = std::filesystem::recursive_directory_iterator(root(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (start_->here.contains(it->path().lexically_relative(root()).string())) continue;
      added.push_back(it->path());
      it.disable_recursion_pending();
    }
    for (const auto& path : added) std::filesystem::remove_all(path, ignored);
    put_back_folders();
    if (stamps_here() != start_->here) return false;
    if (content_folder()) {
      for (const auto& [name, value] : attributes_of(root()))
        if (!start_->root_attributes.contains(name)) ::lremovexattr(root().c_str(), name.c_str());
      for (const auto& [name, value] : start_->root_attributes)
        if (::lsetxattr(root().c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return false;
      if (attributes_of(root()) != start_->root_attributes) return false;
      std::filesystem::remove(mark_file(), ignored);
      // The model's own write: nothing needs it on the disk.
      if (start_->mark && !velmora::write_file_atomic(mark_file(), *start_->mark, 0600, Flush::Later).ok())
        return false;
    }
    const auto store = world_.core->config.data_dir / kDatabaseFileName;
    world_.core.reset();
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(store.string() + suffix, ignored);
    velmora::testing::write_file(store, start_->store);
    world_.restart();
    for (const auto& f : drive_.files()) drive_.remove_file(f.id);
    for (const auto& f : drive_.folders()) drive_.remove_folder(f.id);
    for (const auto& f : start_->folders) drive_.add_folder(f);
    for (const auto& f : start_->files) drive_.add_file(f);
    world_.use_drive(drive_);
    return true;
  }

  // The paths here ("F/" for a folder), with every file's bytes when a step reads them.
  Tree listing() const {
    if (reads_each_step_) return read_tree();
    Tree out;
    walk_here([&](const std::string& relative, const std::filesystem::directory_entry& entry) {
      out[entry.is_directory() ? relative + "/" : relative] = "";
    });
    return out;
  }

  // Every entry here below the root, the program's Trash and relay folders left out, by relative path.
  template <class Visit>
  void walk_here(Visit visit) const {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      const std::string relative = it->path().lexically_relative(root()).string();
      if (it.depth() == 0 && (relative == "Trash" || relative == "Nembra")) {
        it.disable_recursion_pending();
        continue;
      }
      visit(relative, *it);
    }
  }

  // A conflicted copy's name without the second it was made in and the number a later copy of that
  // second takes: what a second run of the sequence makes, whose copies fall in other seconds.
  static std::string without_copy_time(const std::string& path) {
    static const std::regex kCopyTime(R"( \(conflicted copy [0-9-]+ [0-9]+\)( \([0-9]+\))?)");
    return std::regex_replace(path, kCopyTime, " (conflicted copy)");
  }

  // The paths here in the order steps pick them: by path without the copies' times, then by bytes (when
  // read), then in the order the copies were made. Picked by their names alone, two copies of one name
  // would swap places between the runs of a sequence when one run makes them in one second (numbered)
  // and the other in two, and the step after them would change another copy there.
  static std::vector<std::string> in_picking_order(const Tree& tree) {
    static const std::regex kCopyTime(R"( \(conflicted copy ([0-9-]+ [0-9]+)\)(?: \(([0-9]+)\))?)");
    struct Keyed {
      std::string without_time, bytes, made, path;
      auto operator<=>(const Keyed&) const = default;
    };
    std::vector<Keyed> keyed;
    for (const auto& [path, bytes] : tree) {
      std::string made;
      for (std::sregex_iterator it(path.begin(), path.end(), kCopyTime), end; it != end; ++it) {
        // The first copy of a second has no number; the next ones count from 2.
        const std::string number = (*it)[2].matched ? (*it)[2].str() : "1";
        made += (*it)[1].str() + " " + std::string(4 - std::min<size_t>(4, number.size()), '0') + number + "/";
      }
      keyed.push_back({without_copy_time(path), bytes, std::move(made), path});
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto& k : keyed) out.push_back(std::move(k.path));
    return out;
  }

  // The files of a listing, the anchor left out, in picking order.
  std::vector<std::filesystem::path> local_files(const Tree& here) const {
    std::vector<std::filesystem::path> out;
    for (const auto& path : in_picking_order(here))
      if (!path.ends_with("/") && path != kAnchor) out.push_back(root() / path);
    return out;
  }
  // The root first, then every folder of a listing below it (the anchor folder left out).
  std::vector<std::filesystem::path> local_folders(const Tree& here) const {
    std::vector<std::filesystem::path> out{root()};
    for (const auto& path : in_picking_order(here))
      if (path.ends_with("/") && path != std::string(kAnchorFolder) + "/" && !path.starts_with(std::string(kAnchorFolder) + "/"))
        out.push_back(root() / path.substr(0, path.size() - 1));
    return out;
  }
  static bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
  }

  std::string version() { return "version " + std::to_string(next_version_++) + "\n"; }
  std::string new_id(const char* kind) { return std::string(kind) + "-model-" + std::to_string(next_id_++); }

  // The user's own removal or overwrite of what they see here: no promise about those bytes any more,
  // whichever side wrote them. What the user `removed` stays removed: no row brings those bytes back.
  // An entry that cannot be read (a placeholder the full disk cannot take) stands for the version the
  // last sync listed at its path; removed, also where the user moved it since. Written over, a moved one
  // held none of its version's bytes: no overwrite of those.
  void forget_local(const std::filesystem::path& path, bool removed = false) {
    auto forget = [this, removed](const std::filesystem::path& file) {
      auto bytes = read_whole(file);
      if (!bytes) {
        const Tree& shown = removed ? shown_here_ : listed_there_;
        const auto listed = shown.find(file.lexically_relative(root()).string());
        if (listed == shown.end()) return;
        bytes = listed->second;
      }
      protected_.erase(*bytes), written_there_.erase(*bytes);
      touched_here_.insert(*bytes);
      // A version the service wrote since the last listing was never shown here: the service changed
      // the file meanwhile, and that version comes back.
      if (removed && !(service_versions_.contains(*bytes) && !listed_version(*bytes))) removed_versions_.insert(*bytes);
    };
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
        if (entry.is_regular_file()) forget(entry.path());
    } else {
      forget(path);
    }
  }

  bool listed_version(const std::string& bytes) const {
    return std::any_of(listed_there_.begin(), listed_there_.end(), [&](const auto& e) { return e.second == bytes; });
  }

  // A file renamed or moved here: the item it stands for is the user's to place from now on. Unread,
  // it stands for the version last listed at its path; at a path never listed, for no item known.
  void note_moved_here(const Tree& here, const std::filesystem::path& from) {
    const std::string relative = from.lexically_relative(root()).string();
    if (reads_each_step_) {
      if (auto it = here.find(relative); it != here.end()) touched_here_.insert(it->second);
      return;
    }
    if (auto listed = listed_there_.find(relative); listed != listed_there_.end())
      touched_here_.insert(listed->second);
    else
      touched_unseen_ = true;
  }
  // An entry here renamed or moved from `from` to `to`: the versions shown below it go along.
  void note_shown_moved(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string old_path = from.lexically_relative(root()).string();
    const std::string new_path = to.lexically_relative(root()).string();
    Tree moved;
    for (auto it = shown_here_.begin(); it != shown_here_.end();) {
      if (it->first != old_path && !it->first.starts_with(old_path + "/")) {
        ++it;
        continue;
      }
      moved[new_path + it->first.substr(old_path.size())] = it->second;
      it = shown_here_.erase(it);
    }
    for (auto& [path, bytes] : moved) shown_here_.insert_or_assign(path, std::move(bytes));
  }
  // A folder here is renamed, moved, removed or replaced: paths no longer name what the last listing did.
  void note_folders_changed_here() { folders_changed_since_sync_ = true, folders_moved_here_ = true; }
  // The service's folders the user removes here with `gone`, as the last sync listed them: only while
  // no folder here moved since, so each path still names the folder listed there, and only those
  // whose listed entries all stood here as listed (one the pull could not bring, or whose name the
  // user's own unsent file still holds, was never the user's to remove).
  void note_folder_removed(const Tree& here, const std::filesystem::path& gone) {
    if (folder_lost_ || folders_changed_since_sync_) return;
    const std::string relative = gone.lexically_relative(root()).string() + "/";
    for (const auto& [path, id] : listed_folder_ids_) {
      if (!path.starts_with(relative)) continue;
      bool as_listed = true;
      for (auto it = listed_there_.lower_bound(path); as_listed && it != listed_there_.end() && it->first.starts_with(path); ++it) {
        const auto stands = here.find(it->first);
        as_listed = stands != here.end() && (!reads_each_step_ || stands->second == it->second) &&
                    !held_by_unsent_.contains(it->first);
      }
      if (as_listed) removed_folders_.emplace(id, RemovedFolder{path, syncs_});
    }
  }
  // A folder made here at `made` (or moved there) stands for the service's folder removed from that
  // place, when no scan saw the removal first.
  void note_folder_made(const std::filesystem::path& made) {
    const std::string relative = made.lexically_relative(root()).string() + "/";
    std::erase_if(removed_folders_, [&](const auto& removed) { return removed.second.path.starts_with(relative); });
  }
  // A change there inside `folder` (or at the top, for none): each folder holding it changed there.
  void note_changed_there(std::optional<std::string> folder) {
    for (int depth = 0; folder && depth < 64; ++depth) {
      changed_there_[*folder] = syncs_;
      auto found = drive_.folder(*folder);
      folder = found ? found->parent_id : std::nullopt;
    }
  }
  // The service's folders by path ("D/E/"), as the listing names them.
  std::map<std::string, std::string> service_folder_ids() const {
    std::map<std::string, std::string> out;
    for (const auto& f : drive_.folders()) {
      std::string path = f.name + "/";
      auto parent = f.parent_id;
      for (int depth = 0; parent && depth < 64; ++depth) {
        auto found = drive_.folder(*parent);
        if (!found) break;
        path = found->name + "/" + path;
        parent = found->parent_id;
      }
      out[path] = f.id;
    }
    return out;
  }

  std::string apply(const Step& step) {
    // Only syncs may follow a removal the model holds the sides to; any other step may make it again.
    if (step.op != Op::Sync && step.op != Op::Crash && step.op != Op::StopInPull)
      removed_.clear(), appended_.clear(), written_in_download_.clear();
    // One look at the folder serves the step's choices: the user reads what they see once.
    const Tree here = listing();
    auto files = local_files(here);
    auto folders = local_folders(here);
    if (!misread_.empty()) return std::exchange(misread_, {});
    auto pick = [&](uint32_t choice) { return files[choice % files.size()]; };
    // A folder below the root.
    auto pick_folder = [&](uint32_t choice) { return folders[1 + choice % (folders.size() - 1)]; };
    std::error_code ignored;
    switch (step.op) {
      case Op::Write: {
        auto path = folders[step.a % folders.size()] / kFileNames[step.b % std::size(kFileNames)];
        if (std::filesystem::exists(path)) return {};
        velmora::testing::write_file(path, version());
        return {};
      }
      case Op::Edit:
        if (files.empty()) return {};
        forget_local(pick(step.a));  // the user's own overwrite
        velmora::testing::write_file(pick(step.a), version());
        return {};
      case Op::Rename: {
        if (files.empty()) return {};
        auto from = pick(step.a);
        auto to = from.parent_path() / kFileNames[step.b % std::size(kFileNames)];
        if (std::filesystem::exists(to)) return {};
        note_moved_here(here, from);
        note_shown_moved(from, to);
        std::filesystem::rename(from, to, ignored);
        return {};
      }
      case Op::Move: {
        if (files.empty()) return {};
        auto from = pick(step.a);
        auto where = folders[step.b % folders.size()];
        if (std::filesystem::exists(where / from.filename())) return {};
        note_moved_here(here, from);
        note_shown_moved(from, where / from.filename());
        std::filesystem::rename(from, where / from.filename(), ignored);
        return {};
      }
      case Op::Delete:
        if (files.empty()) return {};
        forget_local(pick(step.a), true);
        std::filesystem::remove(pick(step.a), ignored);
        return {};
      case Op::MakeFolder: {
        auto path = folders[step.a % folders.size()] / kFolderNames[step.b % std::size(kFolderNames)];
        if (std::filesystem::exists(path)) return {};
        // A folder here where the last listing had none: no listed path names it.
        folders_changed_since_sync_ = true;
        note_folder_made(path);
        std::filesystem::create_directory(path, ignored);
        return {};
      }
      case Op::RenameFolder: {
        if (folders.size() < 2) return {};
        auto from = pick_folder(step.a);
        auto to = from.parent_path() / kFolderNames[step.b % std::size(kFolderNames)];
        if (std::filesystem::exists(to)) return {};
        note_folders_changed_here();
        note_folder_made(to);
        note_shown_moved(from, to);
        std::filesystem::rename(from, to, ignored);
        return {};
      }
      case Op::MoveFolder: {
        if (folders.size() < 2) return {};
        auto from = pick_folder(step.a);
        auto where = folders[step.b % folders.size()];
        if (inside(where, from) || std::filesystem::exists(where / from.filename())) return {};
        note_folders_changed_here();
        note_folder_made(where / from.filename());
        note_shown_moved(from, where / from.filename());
        std::filesystem::rename(from, where / from.filename(), ignored);
        return {};
      }
      case Op::DeleteFolder: {
        if (folders.size() < 2) return {};
        auto gone = pick_folder(step.a);
        forget_local(gone, true);
        note_folder_removed(here, gone);
        note_folders_changed_here();
        std::filesystem::remove_all(gone, ignored);
        return {};
      }
      case Op::WriteOtherCase: {
        auto path = folders[step.a % folders.size()] / other_case(kFileNames[step.b % std::size(kFileNames)]);
        if (std::filesystem::exists(path)) return {};
        velmora::testing::write_file(path, version());
        return {};
      }
      case Op::EditKeepingStamp: {
        // Written in place with bytes of the same length, then the modification time put back.
        if (files.empty()) return {};
        const auto path = pick(step.a);
        const std::string bytes = version();
        struct stat before {};
        if (::stat(path.c_str(), &before) != 0 || static_cast<size_t>(before.st_size) != bytes.size()) return {};
        // A placeholder whose version there moved on since the last listing cannot be fetched until the
        // next sync lists it: the user's editor fails to open it, and nothing is edited.
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return {};
        forget_local(path);
        const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!written) return "edit in place: " + path.string();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return {};
      }
      case Op::ReplaceFileWithFolder: {
        if (files.empty()) return {};
        const auto path = pick(step.a);
        forget_local(path, true);
        folders_changed_since_sync_ = true;
        note_folder_made(path);
        std::filesystem::remove(path, ignored);
        std::filesystem::create_directory(path, ignored);
        velmora::testing::write_file(path / kFileNames[step.b % std::size(kFileNames)], version());
        return {};
      }
      case Op::ReplaceFolderWithFile: {
        if (folders.size() < 2) return {};
        const auto gone = pick_folder(step.a);
        forget_local(gone, true);
        note_folder_removed(here, gone);
        note_folders_changed_here();
        std::filesystem::remove_all(gone, ignored);
        velmora::testing::write_file(gone, version());
        return {};
      }
      case Op::ClockBack:
      case Op::ClockForward:
        // The session is issued anew by the clock's new time, as the backend would on a refresh.
        clock_.step(step.op == Op::ClockForward);
        world_.use_drive(drive_);
        return {};
      case Op::AppendWhileSent: {
        // Appended to while the next upload is on its way (an open log, an editor's autosave).
        if (files.empty()) return {};
        const auto path = pick(step.a);
        const std::string suffix = version();
        appended_[std::filesystem::relative(path, root()).string()] = velmora::testing::read_file(path) + suffix;
        auto fired = std::make_shared<bool>(false);
        drive_.before_reply([this, path, suffix, fired](const velmora::testing::RecordedRequest& request) {
          if (request.method != "POST" || request.path != "/drive/desktop/user/uploads" || std::exchange(*fired, true))
            return;
          forget_local(path);
          std::ofstream(path, std::ios::app) << suffix;
        });
        return {};
      }
      case Op::DeleteFolderWhileSent: {
        // Removed while the next folder creation is on its way (a build's `mkdir -p d/e; rm -r d`).
        if (folders.size() < 2) return {};
        auto gone = pick_folder(step.a);
        removed_.insert(std::filesystem::relative(gone, root()).string() + "/");
        auto fired = std::make_shared<bool>(false);
        drive_.before_reply([this, gone, fired](const velmora::testing::RecordedRequest& request) {
          if (request.method != "POST" || request.path != "/drive/desktop/user/folders" || std::exchange(*fired, true))
            return;
          forget_local(gone, true);
          note_folders_changed_here();
          std::error_code failed;
          std::filesystem::remove_all(gone, failed);
        });
        return {};
      }
      case Op::EditDuringDownload:
      case Op::StopInPull:
        return apply_in_pull(step);
      case Op::LoseMount:
        folders_changed_since_sync_ = true;
        return folder_lost_ ? std::string() : lose_drive_folder();
      case Op::FullDisk:
        if (!disk_full_) disk_full_.emplace(&full_disk_writes_);
        return {};
      default:
        return apply_there(step);
    }
  }

  // Where a file of the service stands here once followed: its folders' names and its own below the root.
  std::optional<std::filesystem::path> placed_here(const velmora::testing::FakeFile& file) const {
    std::filesystem::path relative = file.name;
    auto folder = file.folder_id;
    for (int depth = 0; folder; ++depth) {
      auto found = drive_.folder(*folder);
      if (!found || depth == 64) return std::nullopt;
      relative = found->name / relative;
      folder = found->parent_id;
    }
    return root() / relative;
  }

  std::string apply_in_pull(const Step& step) {
    switch (step.op) {
      case Op::EditDuringDownload: {
        // Written here (in place, as an editor saves) while the next cycle downloads that file's version
        // from the service: a newer one, or one new there at a name free here when the cycle began.
        auto fired = std::make_shared<bool>(false);
        drive_.before_reply([this, fired](const velmora::testing::RecordedRequest& request) {
          static const std::string kFiles = "/drive/desktop/user/files/", kDownload = "/download";
          if (*fired || !in_cycle_ || request.method != "POST" || !request.path.starts_with(kFiles) ||
              !request.path.ends_with(kDownload))
            return;
          const auto id = request.path.substr(kFiles.size(), request.path.size() - kFiles.size() - kDownload.size());
          const auto file = drive_.file(id);
          const auto path = file ? placed_here(*file) : std::nullopt;
          std::error_code ignored;
          if (!path || !std::filesystem::is_directory(path->parent_path(), ignored) ||
              std::filesystem::is_directory(*path, ignored))
            return;
          *fired = true;
          ++downloads_written_;
          if (std::filesystem::exists(*path, ignored)) forget_local(*path);  // the user's own overwrite
          touched_here_.insert(file->content);
          const std::string mine = version();
          velmora::testing::write_file(*path, mine);
          protected_.insert(mine);
          written_in_download_[mine] = file->content;
        });
        return {};
      }
      case Op::StopInPull: {
        // A drive folder lost before it is met first by a sync point of its own, which must refuse it.
        if (folder_lost_) {
          if (auto failed = sync(); !failed.empty()) return failed;
        }
        // The program stops at one step of a cycle's pull and starts again, and syncs until nothing waits.
        note_sync_point();
        struct Resume {
          ~Resume() { stop_pulls_at(PullPoint::None); }
        } resume;
        if (stops_pulls_) stop_pulls_at(kPullPoints[step.a % std::size(kPullPoints)]);
        in_cycle_ = true;
        auto ran = run_sync_cycle(*world_.core);
        in_cycle_ = false;
        stop_pulls_at(PullPoint::None);
        pulls_stopped_ += stops_pulls_ && !ran.ok() && ran.error().full().find("pull stopped for a test") != std::string::npos;
        stop_layer();
        world_.restart();
        world_.use_drive(drive_);
        if (auto failed = start_layer(); !failed.empty()) return failed;
        if (auto failed = settle(); !failed.empty()) return failed;
        settled_.push_back(both_trees());
        settled_writes_.push_back(downloads_written_);
        return {};
      }
      default:
        return {};
    }
  }

  // The drive folder lost while the program runs. Here the plain folder is swapped for an empty one
  // for one cycle, which must refuse it, and then put back; a layer that serves the folder loses it
  // until the next sync point, whose cycle must refuse it and whose refresh brings it back.
  virtual std::string lose_drive_folder() {
    const auto aside = root().parent_path() / "Kossam.aside";
    std::error_code failed;
    std::filesystem::rename(root(), aside, failed);
    if (failed) return "set the drive folder aside: " + failed.message();
    std::filesystem::create_directory(root(), failed);
    std::string refused = refused_cycle();
    std::filesystem::remove_all(root(), failed);
    std::filesystem::rename(aside, root(), failed);
    if (failed) return "put the drive folder back: " + failed.message();
    return refused;
  }

  // A cycle over a folder that is not the drive folder: refused with the text that says why, and
  // nothing changed on the service.
  std::string refused_cycle() {
    const size_t before = drive_.requests().size();
    auto ran = run_sync_cycle(*world_.core);
    if (ran.ok()) return "a cycle over a folder without the drive's mark ran";
    if (ran.error().message() != kDriveFolderUnprovenText) return "the cycle over a lost drive folder failed: " + ran.error().full();
    const auto requests = drive_.requests();
    for (size_t i = before; i < requests.size(); ++i)
      if (requests[i].method != "GET" && !requests[i].path.ends_with("/download"))
        return "sent while the drive folder was lost: " + requests[i].method + " " + requests[i].path;
    return {};
  }

  // The bytes the model writes: whole lines of a version or of the anchor, never cut short.
  static bool whole_versions(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\n') return false;
    while (!bytes.empty()) {
      const std::string_view line = bytes.substr(0, bytes.find('\n'));
      bytes.remove_prefix(line.size() + 1);
      if (line == "anchor") continue;
      if (!line.starts_with("version ") || line.size() == 8 ||
          line.find_first_not_of("0123456789", 8) != std::string_view::npos)
        return false;
    }
    return true;
  }

  // A file read as a user's program reads it: nothing when it cannot be opened or read to its end.
  static std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fd);
        return got < 0 ? std::nullopt : std::optional(std::move(out));
      }
      out.append(buffer, static_cast<size_t>(got));
    }
  }

  // The paths here with the bytes of every file read whole; one that could not be read (a placeholder
  // the full disk cannot take) holds nothing and is named in `unread`. Bytes read that are not whole
  // versions are wrong bytes, kept in `misread_` for the step to report.
  Tree read_tree(std::set<std::string>* unread = nullptr) const {
    Tree out;
    walk_here([&](const std::string& relative, const std::filesystem::directory_entry& entry) {
      std::error_code ignored;
      if (entry.is_directory(ignored)) {
        out[relative + "/"] = "";
        return;
      }
      auto bytes = read_whole(entry.path());
      if (!bytes) {
        if (unread) unread->insert(relative);
        out[relative] = "";
        return;
      }
      if (!whole_versions(*bytes) && misread_.empty()) misread_ = "read here not as written: " + relative + " = " + *bytes;
      out[relative] = std::move(*bytes);
    });
    return out;
  }

  // Cut short on the service: an upload sent with only part of its bytes.
  std::string cut_short_there() const {
    for (const auto& f : drive_.files())
      if (!whole_versions(f.content)) return "cut short on the service: " + f.name + " = " + f.content;
    return {};
  }

  std::string status_message() const {
    return world_.core->with_state([](CoreState& s) { return s.message; });
  }

  std::vector<velmora::testing::FakeFile> service_files() const {
    auto there = drive_.files();
    std::erase_if(there, [](const auto& f) { return f.name == kAnchor && !f.folder_id; });
    return there;
  }
  std::vector<velmora::testing::FakeFolder> service_folders() const {
    auto folders = drive_.folders();
    std::erase_if(folders, [](const auto& f) { return f.name == kAnchorFolder && !f.parent_id; });
    return folders;
  }
  // A folder id on the service, or none for the top.
  std::optional<std::string> service_folder(uint32_t choice) const {
    auto folders = service_folders();
    const size_t at = choice % (folders.size() + 1);
    return at == folders.size() ? std::nullopt : std::optional(folders[at].id);
  }
  bool service_name_taken(const std::optional<std::string>& parent, const std::string& name) const {
    for (const auto& f : drive_.files())
      if (f.folder_id == parent && f.name == name) return true;
    for (const auto& f : drive_.folders())
      if (f.parent_id == parent && f.name == name) return true;
    return false;
  }
  bool service_inside(std::optional<std::string> folder, const std::string& ancestor) const {
    for (int depth = 0; folder && depth < 64; ++depth) {
      if (*folder == ancestor) return true;
      auto found = drive_.folder(*folder);
      folder = found ? found->parent_id : std::nullopt;
    }
    return false;
  }
  // The other side's own change to a version: no promise about it any more.
  void supersede(const std::string& content) {
    protected_.erase(content);
    written_there_.erase(content);
    superseded_.insert(content);
  }
  // Removes a folder with everything below it, as the service's user deleting it.
  void remove_service_folder(const std::string& id) {
    for (const auto& f : drive_.folders())
      if (f.parent_id == id) remove_service_folder(f.id);
    for (const auto& f : drive_.files())
      if (f.folder_id == id) supersede(f.content), moved_there_.erase(f.id), drive_.remove_file(f.id);
    moved_there_.erase(id);
    drive_.remove_folder(id);
  }

  std::string apply_there(const Step& step) {
    const auto files = service_files();
    const auto folders = service_folders();
    const std::string file_name = kFileNames[step.b % std::size(kFileNames)];
    const std::string folder_name = kFolderNames[step.b % std::size(kFolderNames)];
    switch (step.op) {
      case Op::ServiceWrite: {
        auto parent = service_folder(step.a);
        if (service_name_taken(parent, file_name)) return {};
        note_changed_there(parent);
        auto content = version();
        service_versions_.insert(content);
        written_there_.insert(content);
        drive_.add_file({new_id("file"), file_name, parent, content});
        return {};
      }
      case Op::ServiceEdit:
      case Op::ServiceDelete: {
        if (files.empty()) return {};
        const auto& file = files[step.a % files.size()];
        supersede(file.content);
        note_changed_there(file.folder_id);
        if (step.op == Op::ServiceDelete) {
          moved_there_.erase(file.id);
          drive_.remove_file(file.id);
          return {};
        }
        const std::string edited = *written_there_.insert(*service_versions_.emplace(version()).first).first;
        drive_.set_content(file.id, edited);
        versions_there_[file.id].insert({file.content, edited});
        if (auto moved = moved_there_.find(file.id); moved != moved_there_.end())
          moved->second.content = edited, moved->second.versions.insert({file.content, edited});
        return {};
      }
      case Op::ServiceRename:
      case Op::ServiceMove: {
        if (files.empty()) return {};
        auto file = files[step.a % files.size()];
        if (step.op == Op::ServiceRename)
          file.name = file_name;
        else
          file.folder_id = service_folder(step.c);
        if (service_name_taken(file.folder_id, file.name)) return {};
        note_changed_there(files[step.a % files.size()].folder_id);
        note_changed_there(file.folder_id);
        drive_.remove_file(file.id);
        drive_.add_file(file);
        auto& moved = moved_there_[file.id];
        moved.folder = false, moved.name = file.name, moved.parent = file.folder_id, moved.content = file.content;
        moved.versions.insert(file.content);
        // Here the item may still show any version it had there.
        moved.versions.insert(versions_there_[file.id].begin(), versions_there_[file.id].end());
        return {};
      }
      case Op::ServiceWriteOtherCase: {
        auto parent = service_folder(step.a);
        const std::string name = other_case(kFileNames[step.b % std::size(kFileNames)]);
        if (service_name_taken(parent, name)) return {};
        note_changed_there(parent);
        auto content = version();
        service_versions_.insert(content);
        written_there_.insert(content);
        drive_.add_file({new_id("file"), name, parent, content});
        return {};
      }
      case Op::ServiceMakeFolder: {
        auto parent = service_folder(step.a);
        if (service_name_taken(parent, folder_name)) return {};
        note_changed_there(parent);
        drive_.add_folder({new_id("folder"), folder_name, parent});
        return {};
      }
      case Op::ServiceRenameFolder:
      case Op::ServiceMoveFolder: {
        if (folders.empty()) return {};
        auto folder = folders[step.a % folders.size()];
        if (step.op == Op::ServiceRenameFolder) {
          folder.name = folder_name;
        } else {
          folder.parent_id = service_folder(step.c);
          if (service_inside(folder.parent_id, folder.id)) return {};
        }
        if (service_name_taken(folder.parent_id, folder.name)) return {};
        // The folder's own rename or move is no change inside it: a deletion here follows it.
        note_changed_there(folders[step.a % folders.size()].parent_id);
        note_changed_there(folder.parent_id);
        drive_.remove_folder(folder.id);
        drive_.add_folder(folder);
        auto& moved = moved_there_[folder.id];
        moved.folder = true, moved.name = folder.name, moved.parent = folder.parent_id;
        return {};
      }
      case Op::ServiceDeleteFolder:
        if (folders.empty()) return {};
        note_changed_there(folders[step.a % folders.size()].parent_id);
        remove_service_folder(folders[step.a % folders.size()].id);
        return {};
      case Op::Sync:
        return sync();
      case Op::Crash:
        return crash(step.a);
      default:
        return {};
    }
  }

  // What is in the folder at a sync point must survive somewhere.
  // A file that cannot be read (a placeholder the full disk cannot take) holds the service's bytes.
  Tree note_sync_point() {
    std::set<std::string> unread;
    Tree here = read_tree(&unread);
    for (const auto& [path, bytes] : here)
      if (!path.ends_with("/") && !unread.contains(path) && !superseded_.contains(bytes) &&
          !service_versions_.contains(bytes))
        protected_.insert(bytes);
    return here;
  }

  // A lost drive folder's cycle is refused and its refresh brings the folder back; a full disk's
  // cycle ends with the room back.
  std::string sync() {
    // Counted from the sync point's reads, which fetch what is shown here, as a user's program would.
    const int refused_before = full_disk_writes_.refused;
    const Tree before = note_sync_point();
    if (!misread_.empty()) return std::exchange(misread_, {});
    if (std::exchange(folder_lost_, false)) {
      disk_full_.reset();
      if (auto failed = refused_cycle(); !failed.empty()) return failed;
      return after_sync();
    }
    in_cycle_ = true;
    auto ran = run_sync_cycle(*world_.core);
    in_cycle_ = false;
    if (!ran.ok()) return "sync failed: " + ran.error().full();
    listed_there_ = testing::service_tree(drive_);
    shown_here_ = listed_there_;
    listed_folder_ids_ = service_folder_ids();
    // A file the user wrote at a path where the service lists other bytes, sent nowhere yet (the push
    // leaves it to the next scan): it still holds that name here, and the listed one never stood there.
    held_by_unsent_.clear();
    for (const auto& [path, bytes] : before)
      if (auto listed = listed_there_.find(path); listed != listed_there_.end() && listed->second != bytes &&
          !path.ends_with("/") && !bytes.empty() && !service_versions_.contains(bytes) && !listed_version(bytes))
        held_by_unsent_.insert(path);
    ++syncs_;
    folders_changed_since_sync_ = false;
    if (disk_full_) {
      disk_full_.reset();
      // What could not be written is not here: the status never says all is.
      if (full_disk_writes_.refused > refused_before && status_message().starts_with("Kossam is up to date"))
        return "files not fetched onto the full disk, yet: " + status_message();
    }
    if (auto cut = cut_short_there(); !cut.empty()) return cut;
    return after_sync();
  }

  // Cycles until nothing waits (a job may need one sent after it first) and one more finds nothing new
  // (the pull's news reaches the scan only in the cycle after it).
  std::string settle() {
    for (int i = 0; i < kMostCycles; ++i) {
      if (auto failed = sync(); !failed.empty()) return failed;
      auto status = read_core_status(*world_.core);
      if (!status.ok()) return "status unreadable";
      if (status->pending_mutation_count != 0) continue;
      // The quiet cycle: one that queues nothing more to send.
      const size_t queued = world_.jobs().size();
      if (auto failed = sync(); !failed.empty()) return failed;
      if (world_.jobs().size() == queued) return {};
    }
    std::string waiting = "jobs still waiting after " + std::to_string(kMostCycles) + " cycles:";
    for (const auto& job : world_.jobs()) waiting += "\n  " + job;
    return waiting;
  }
  static constexpr int kMostCycles = 6;

  // The push stops at job `at` after the service accepted it (odd) or before it was sent (even), and
  // the program starts again on the same files.
  std::string crash(uint32_t at) {
    note_sync_point();
    if (!misread_.empty()) return std::exchange(misread_, {});
    (void)ensure_local_drive_folder(*world_.core);
    const bool lost = std::exchange(folder_lost_, false);
    if (auto scanned = scan_local_changes(*world_.core); !scanned) {
      if (!lost || scanned.error().message() != kDriveFolderUnprovenText) return "scan failed: " + scanned.error().full();
    } else if (lost) {
      return "a scan over a lost drive folder ran";
    }
    auto jobs = list_pending_mutations(world_.core->database);
    if (!jobs.ok()) return "jobs unreadable";
    const size_t stop = jobs->empty() ? 0 : (at / 2) % jobs->size();
    in_cycle_ = true;
    for (size_t i = 0; i < jobs->size() && i <= stop; ++i) {
      const auto& job = (*jobs)[i];
      (void)mark_mutation_running(world_.core->database, job.id);
      if (i == stop && at % 2 == 0) break;
      auto pushed = push_mutation(*world_.core, world_.session(), job);
      if (i < stop) (void)(pushed ? mark_mutation_done(world_.core->database, job.id)
                                  : mark_mutation_failed(world_.core->database, job.id, pushed.error().message()));
    }
    in_cycle_ = false;
    stop_layer();
    disk_full_.reset();
    world_.restart();
    world_.use_drive(drive_);
    return start_layer();
  }

  std::string check() const { return check(testing::local_tree(root())); }
  // `local` is the drive folder read just now.
  std::string check(const Tree& local) const {
    // Both layers show every file and folder of the service: a plain folder once the pull downloaded it.
    const Tree there = testing::service_tree(drive_);
    std::ostringstream out;
    if (local != there) {
      out << "the trees differ\n  here:";
      for (const auto& [p, b] : local) out << " " << p << "=" << b.substr(0, b.size() ? b.size() - 1 : 0) << ";";
      out << "\n  there:";
      for (const auto& [p, b] : there) out << " " << p << "=" << b.substr(0, b.size() ? b.size() - 1 : 0) << ";";
      return out.str();
    }
    for (const auto& path : removed_)
      if (local.contains(path) || there.contains(path)) return "removed here, yet back: " + path;
    for (const auto& [path, bytes] : appended_) {
      const auto here = local.find(path), held = there.find(path);
      if (here == local.end() || here->second != bytes || held == there.end() || held->second != bytes)
        return "appended to while it was sent, yet not whole under its name: " + path;
    }
    // Neither the user's bytes written during a download nor the version it brought is dropped: the
    // download gave way, and a change on both sides keeps both.
    std::set<std::string> both_sides;
    for (const auto& [p, b] : there) both_sides.insert(b);  // the same here: the trees agree
    for (const auto& [mine, theirs] : written_in_download_)
      for (const auto& bytes : {mine, theirs})
        if (!both_sides.contains(bytes))
          return "written here during its download, yet not on both sides: " + bytes.substr(0, bytes.size() ? bytes.size() - 1 : 0);
    std::set<std::string> places;
    for (const auto& f : drive_.files())
      if (!places.insert(f.folder_id.value_or("") + "/" + f.name).second) return "doubled on the service: " + f.name;
    for (const auto& f : drive_.folders())
      if (!places.insert(f.parent_id.value_or("") + "/" + f.name).second) return "doubled on the service: " + f.name + "/";
    // Every write makes a version of its own: one held twice there was copied (a move or rename sent
    // or taken as a new file).
    std::set<std::string> versions;
    for (const auto& f : drive_.files())
      if (f.content != "anchor\n" && !versions.insert(f.content).second) return "held twice on the service: " + f.content;
    std::set<std::string> kept;
    for (const auto& [p, b] : there) kept.insert(b);
    for (const auto& [p, b] : testing::local_tree(root() / "Trash")) kept.insert(b);
    for (const auto& v : protected_)
      if (!kept.contains(v)) return "lost: " + v;
    // What the service's user wrote is held as the user's here is: only a user's own delete or
    // overwrite, on either side, lets it go.
    for (const auto& v : written_there_)
      if (!kept.contains(v)) return "lost what was written there: " + v;
    if (auto failed = check_removed_here(there); !failed.empty()) return failed;
    if (auto failed = check_moved_there(); !failed.empty()) return failed;
    std::vector<std::filesystem::path> swept{root()};
    if (auto content = content_folder()) swept.push_back(*content);
    for (const auto& folder : swept) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".~kossam-") || name.find(".tmp-") != std::string::npos)
          return "temporary file left: " + entry.path().string();
      }
    }
    return {};
  }

  // What the user removed here stays removed. A version no row brings back: a change there to a file
  // removed here comes back as the service's own version. A folder of the service removed here stays
  // gone there unless the service changed something in it since the sync that listed it.
  std::string check_removed_here(const Tree& there) const {
    for (const auto& [path, bytes] : there)
      if (removed_versions_.contains(bytes))
        return "removed here, yet back: " + path + " = " + bytes.substr(0, bytes.size() - 1);
    for (const auto& [id, removed] : removed_folders_) {
      const auto changed = changed_there_.find(id);
      if (changed != changed_there_.end() && changed->second >= removed.listed_at) continue;
      if (drive_.folder(id)) return "removed here, yet back there: " + removed.path;
    }
    return {};
  }

  // A move or rename there stands, with its bytes, unless the user here moved, changed or removed
  // that item too (where the table has the change here win) or a later change there replaced it.
  // Files are found by their bytes, which no other write makes; a folder moved here goes up anew,
  // so then a file's folder is not compared, nor any folder.
  std::string check_moved_there() const {
    if (touched_unseen_) return {};
    for (const auto& [id, moved] : moved_there_) {
      if (moved.folder) {
        if (folders_moved_here_) continue;
        const auto folder = drive_.folder(id);
        if (!folder) return "renamed or moved there, yet gone: folder " + moved.name;
        if (folder->name != moved.name || folder->parent_id != moved.parent)
          return "renamed or moved there, yet undone: folder " + moved.name + " stands as " + folder->name +
                 " in " + folder->parent_id.value_or("the top");
        continue;
      }
      if (std::any_of(moved.versions.begin(), moved.versions.end(), [&](const auto& v) { return touched_here_.contains(v); }))
        continue;
      const std::string bytes = moved.content.substr(0, moved.content.size() - 1);
      const auto files = drive_.files();
      const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.content == moved.content; });
      if (file == files.end()) return "renamed or moved there, yet lost: " + moved.name + " = " + bytes;
      if (file->name != moved.name || (!folders_moved_here_ && file->folder_id != moved.parent))
        return "renamed or moved there, yet undone: " + moved.name + " in " + moved.parent.value_or("the top") +
               " = " + bytes + " stands as " + file->name + " in " + file->folder_id.value_or("the top");
    }
    return {};
  }

  std::string run_once(const std::vector<Step>& steps) {
    reset();
    settled_.clear();
    settled_writes_.clear();
    if (stops_pulls_) pulls_stopped_ = 0;
    std::string failed;
    for (const auto& step : steps)
      if (failed = apply(step); !failed.empty()) break;
    if (failed.empty()) failed = settle();
    if (failed.empty()) {
      // One read of the settled folder serves the check and, where a stop's run is compared with the
      // whole pulls' run, the trees kept for that.
      const Tree local = testing::local_tree(root());
      failed = check(local);
      if (failed.empty() && std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.op == Op::StopInPull; }))
        settled_.push_back(both_trees(local)), settled_writes_.push_back(downloads_written_);
    }
    stop_layer();
    return failed;
  }

  // Both trees as "here|there path=bytes", a conflicted copy's time left out (a second run makes it later).
  std::vector<std::string> both_trees() const { return both_trees(testing::local_tree(root())); }
  std::vector<std::string> both_trees(const Tree& local) const {
    std::vector<std::string> out;
    for (const auto& [side, tree] : {std::pair("here ", local), std::pair("there ", testing::service_tree(drive_))})
      for (const auto& [path, bytes] : tree)
        out.push_back(side + without_copy_time(path) + "=" +
                      bytes.substr(0, bytes.size() ? bytes.size() - 1 : 0));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The download's writes on a full disk: half the bytes go down, then the file system refuses.
  struct FullDiskWrites : DownloadFileOperations {
    Status write_at(int fd, std::string_view bytes, uint64_t offset) override {
      (void)DownloadFileOperations::write_at(fd, bytes.substr(0, bytes.size() / 2), offset);
      ++refused;
      return os_error(ENOSPC);
    }
    std::atomic<int> refused{0};
  };
  FullDiskWrites full_disk_writes_;
  // In place from a FullDisk step to the end of the next sync point.
  std::optional<ScopedDownloadFileOperations> disk_full_;
  // From a LoseMount step (through a layer) to the next sync point.
  bool folder_lost_ = false;
  mutable std::string misread_;

  bool reads_each_step_ = true;
  // While the engine runs a cycle: a step that lands inside one acts only then.
  std::atomic<bool> in_cycle_{false};
  // Off for the run that sets the stops' sequence against pulls run to their end.
  bool stops_pulls_ = true;
  int pulls_stopped_ = 0;
  // Both trees once each StopInPull settled, and at the end.
  std::vector<std::vector<std::string>> settled_;
  // The writes during downloads by then, for each of those.
  std::vector<int> settled_writes_;
  std::set<std::string> protected_, superseded_;
  // Folders ("D/") the user removed, with nothing but syncs after: gone from both sides at the end.
  std::set<std::string> removed_;
  // Versions the user removed here (a file deleted, or in a folder removed or replaced): never back.
  std::set<std::string> removed_versions_;
  // Service folders the user removed here, by id, with the path and the count of syncs at which the
  // last listing named them.
  struct RemovedFolder {
    std::string path;
    int listed_at = 0;
  };
  std::map<std::string, RemovedFolder> removed_folders_;
  // The service's folders by path when the last cycle ended, and the cycles that ended so far.
  std::map<std::string, std::string> listed_folder_ids_;
  // Paths the last sync listed whose entry here is still the user's own unsent file.
  std::set<std::string> held_by_unsent_;
  int syncs_ = 0;
  // A folder here made, moved, removed or replaced since the last cycle ended (or the folder lost):
  // the listing's paths may name other folders here.
  bool folders_changed_since_sync_ = false;
  // Each service folder with the count of syncs when something in it last changed there.
  std::map<std::string, int> changed_there_;
  // The service's own renames and moves, by id, as they stand after later changes there: the name, the
  // folder, and for a file its bytes now and every version it had since.
  struct MovedThere {
    bool folder = false;
    std::string name;
    std::optional<std::string> parent;
    std::string content;
    std::set<std::string> versions;
  };
  std::map<std::string, MovedThere> moved_there_;
  // Every version each service file had through an edit there.
  std::map<std::string, std::set<std::string>> versions_there_;
  // Versions the user moved, changed or removed here; an entry moved here whose item is unknown; a
  // folder here moved, renamed, removed or replaced.
  std::set<std::string> touched_here_;
  bool touched_unseen_ = false, folders_moved_here_ = false;
  // Files ("D/a.txt") appended to while an upload was sent, with nothing but syncs after: their whole
  // bytes under their own name on both sides at the end.
  std::map<std::string, std::string> appended_;
  // Bytes written here during a download, with the version that download brought, with nothing but
  // syncs after: both on both sides at the end.
  std::map<std::string, std::string> written_in_download_;
  // How many of those writes landed in the run: a file no cycle downloaded takes none.
  int downloads_written_ = 0;
  // Written on the service: bytes here that are one of these came from there, so no sync point protects them.
  std::set<std::string> service_versions_;
  // Those of them no user deleted or wrote over since, on either side: each must be kept somewhere.
  std::set<std::string> written_there_;
  // The service's tree when the last cycle ended: what an entry here stands for when it cannot be read.
  Tree listed_there_;
  // The same by where each entry stands here now, the user's renames and moves since followed.
  Tree shown_here_;
  int next_version_ = 0, next_id_ = 0;
};

// How often each op is drawn: a stop in a pull runs the sequence twice and settles, so it comes seldom.
inline std::discrete_distribution<int> op_weights() {
  std::vector<double> weights(kOpCount + std::size(kLossOps), 4.0);
  weights[static_cast<int>(Op::EditDuringDownload)] = 2.0;
  weights[static_cast<int>(Op::StopInPull)] = 1.0;
  return std::discrete_distribution<int>(weights.begin(), weights.end());
}

inline std::vector<Step> random_steps(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(3, 14);
  auto op = op_weights();
  std::uniform_int_distribution<uint32_t> choice(0, 1000);
  std::vector<Step> steps(static_cast<size_t>(length(rng)));
  for (auto& s : steps) {
    const int drawn = op(rng);
    s = Step{drawn < kOpCount ? static_cast<Op>(drawn) : kLossOps[drawn - kOpCount], choice(rng), choice(rng), choice(rng)};
  }
  return steps;
}

// Drops steps, then lowers each choice, while the sequence still fails.
inline std::vector<Step> shrink(ModelRun& model, std::vector<Step> steps) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < steps.size() && !smaller; ++i) {
      auto fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (!model.run(fewer).empty()) steps = std::move(fewer), smaller = true;
    }
  }
  for (auto& step : steps)
    for (uint32_t* choice : {&step.a, &step.b, &step.c})
      for (uint32_t lower : {0u, 1u, 2u, 3u}) {
        if (lower >= *choice) break;
        const uint32_t kept = std::exchange(*choice, lower);
        if (!model.run(steps).empty()) break;
        *choice = kept;
      }
  return steps;
}

inline uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Runs `count` sequences from `first_seed`, each from its own seed; the first failure is shrunk and
// printed as a row for the kept sequences. With `unread_odd_seeds`, odd seeds read nothing between
// sync points, so placeholders change on both sides before anyone opened them.
inline void run_sequences(ModelRun& model, uint64_t first_seed, uint64_t count, bool unread_odd_seeds = false) {
  for (uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto steps = random_steps(rng);
    model.reads_each_step(!(unread_odd_seeds && seed % 2 == 1));
    if (auto failed = model.run(steps); !failed.empty()) {
      auto small = shrink(model, steps);
      FAIL() << "seed " << seed << ": " << failed << "\nshrunk: " << model.run(small)
             << "\nkeep it as a row of the kept sequences:\n  {\"seed " << seed << "\", {\n"
             << describe(small) << "  }" << (model.reads_each_step() ? "" : ", false") << "},";
    }
  }
  model.reads_each_step(true);
}

// A sequence the model found, shrunk, kept for the fault it showed.
struct Kept {
  const char* fault;
  std::vector<Step> steps;
  bool reads_each_step = true;
};

// Kept sequences run on the plain folder and through the mount alike.
inline const Kept kKeptOnBothLayers[] = {
    {"seed 5934289: a file made here in another case, a folder made here, a crash, the file renamed there, a file "
     "written there in another case, a stop in the pull: the scan after the stop kept the sent file aside as a "
     "conflicted copy of the new file and sent it again, and the mount's start showed the renamed file beside it, "
     "so the service held its bytes twice",
     {{Op::WriteOtherCase, 0, 1, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ServiceRename, 0, 0, 0},
      {Op::ServiceWriteOtherCase, 0, 1, 0}, {Op::StopInPull, 0, 0, 0}},
     false},
    {"seed 5501255: a file made here sent at a crash before its pull, then replaced here by a folder of its name "
     "and what the folder held moved out: the refresh after the pull cleared the empty folder for the sent file's "
     "placeholder, so the folder never went up and the removed file came back",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::Move, 0, 0, 0}},
     false},
    {"seed 5112685: a file made there and one here, a folder made there, the file moved there into the folder "
     "and the folder removed here: the file made here had been kept aside as a conflicted copy in that cycle, so "
     "the folder's deletion took the service's file, never shown again here, for removed here and deleted it there",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}},
     false},
    {"an upload accepted before a crash, then moved there into a folder made there and renamed, went to the trash here",
     {{Op::Write, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}, {Op::ServiceRename, 1, 2, 0}}},
    {"the same into a folder made on both sides, the one here sent at the crash",
     {{Op::Write, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Crash, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Crash, 2, 0, 0}, {Op::ServiceMove, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0}}},
    {"a folder removed here while its creation was sent came back here and there after the syncs",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::DeleteFolderWhileSent, 0, 0, 0}, {Op::Sync, 0, 0, 0}}},
    {"a file appended to while its edit was sent kept the sent bytes under its name and the rest as a conflicted copy",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::AppendWhileSent, 0, 0, 0}, {Op::Sync, 0, 0, 0}}},
    {"a file made on both sides, then replaced here by a folder: a file and a folder of one name there",
     {{Op::ServiceWrite, 0, 2, 0}, {Op::Write, 0, 2, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}}},
    {"a file sent at a crash and replaced here by a folder never settled",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}}},
    {"a folder made on both sides, then replaced here by a file: a file and a folder of one name there",
     {{Op::ServiceMakeFolder, 0, 1, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 444: a folder replaced here by a file while a folder was made in it there: both of one name there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 660: the same, the folder made there by a send at a crash: its deletion waited for ever",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}}},
    {"a file moved here into a folder made here, edited there and the folder deleted there, was held twice there",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::ServiceEdit, 0, 0, 0}, {Op::ServiceDeleteFolder, 0, 0, 0}}},
    {"the same into a folder made there, deleted there before the file was edited there",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWriteOtherCase, 1, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::Move, 0, 1, 0}, {Op::ServiceDeleteFolder, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}}},
    // The drive folder lost and the disk full: each must be refused or counted, and leave nothing behind.
    {"the drive folder lost after a sync while a file changed there: nothing deleted there, the change here after",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::LoseMount, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0},
      {Op::Sync, 0, 0, 0}}},
    {"a file written while the drive folder was lost, edited after it came back",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::LoseMount, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0},
      {Op::Edit, 1, 0, 0}}},
    {"a file first fetched onto a full disk, then fetched whole once there was room",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::Sync, 0, 0, 0}}},
    {"a file changed there fetched onto a full disk while another was written here",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0},
      {Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}}},
    {"a file shown here first read on a full disk while another was written here",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::Write, 0, 1, 0},
      {Op::Sync, 0, 0, 0}},
     false},
    {"a file queued at a crash, replaced here by a folder, and a file of that name made there: both of one name there",
     {{Op::Write, 0, 2, 0}, {Op::Crash, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 2, 0}}},
    // A listing stored at a stop: an entry new below a folder moved there stands where that folder stands.
    {"a folder renamed there and one made there under its old name holding a file of its file's name, that file's "
     "edit sent before a stop once the pull stored the listing: the sent edit stood nowhere, so the scan took it for "
     "the new file (a conflicted copy here; through the mount, held twice there)",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0},
      {Op::ServiceMakeFolder, 1, 0, 0}, {Op::ServiceWrite, 1, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"a folder renamed there with a folder and file made in it, its file edited and sent before such a stop",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0},
      {Op::ServiceMakeFolder, 0, 2, 0}, {Op::ServiceWrite, 1, 1, 0}, {Op::Edit, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 1402565: a file edited and renamed on both sides onto one name went up under that name beside the "
     "service's version: two files of one name there",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0},
      {Op::ServiceEdit, 0, 0, 0}, {Op::Rename, 0, 1, 0}}},
    {"seed 2503209: a folder moved there into another, which was renamed there onto its name: neither followed here, "
     "and the file made there in the moved folder was held twice there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::MakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMoveFolder, 1, 0, 0},
      {Op::ServiceRenameFolder, 0, 2, 0}, {Op::ServiceWriteOtherCase, 0, 0, 0}},
     false},
    {"seed 1553028: a folder replaced here by a file, the file sent at a crash, then a folder made in it there: the "
     "file here, moved aside, was taken for that send renamed there onto the folder's name, and both kept it there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0},
      {Op::ServiceDeleteFolder, 1, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}}},
    {"seed 1553028, the same with the file sent then edited there: it kept the folder's name there beside the folder",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0},
      {Op::ServiceDeleteFolder, 1, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}}},
    {"seed 1402529: a folder renamed here, then removed while a file was made in it there: the rename went up, "
     "and the folder was made again under its old name (through the mount, its file held twice there)",
     {{Op::MakeFolder, 0, 1, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::RenameFolder, 0, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}},
     false},
    {"seed 1563434: a folder replaced here by a file, a crash after the file's send ended, a file of the other case "
     "made there in it: the folder made again here pushed the sent file aside here alone, and it stood numbered here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 1603217: a file made there in a folder made there, its download refused by the full disk, the folder "
     "(empty here) deleted here: the file, never here, was deleted there with it, in no Trash",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::FullDisk, 0, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"seed 4030815: the same with the disk full from the start and the folder replaced here by a file",
     {{Op::FullDisk, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 1631034: the same as seed 1603217 in a folder made here, the folder replaced here by a file",
     {{Op::MakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::FullDisk, 0, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 3516835: a file moved into a folder made here, a stop in the pull, the folder renamed and the file "
     "replaced by a folder of its name: the scan missed the file's replacement in the renamed folder, so through "
     "the mount the folder stood numbered here beside the file shown again, while there both took the name",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::Move, 0, 1, 0}, {Op::StopInPull, 0, 0, 0},
      {Op::RenameFolder, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}},
     false},
    {"seed 1626577: a folder made here and sent at a crash, a file made in it there, the folder renamed here and "
     "the rename queued at a crash, then the folder (empty here) deleted here: the file was deleted there with it, "
     "in no Trash",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
      {Op::Crash, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"seed 4038721: a file replaced here by a folder and sent at a crash, a file made there in it, the folder "
     "deleted here: the file made there was deleted there with it, in no Trash",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceWrite, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"seed 5441298: a file synced, replaced here by a folder holding a file, its deletion sent at a crash but not "
     "closed, then the folder deleted here: the store still held the file at the folder's path, taken for the one "
     "standing there, so the folder's deletion was never queued and the pull brought folder and file back",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 479, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}}},
    {"seed 5816314: a file synced, replaced here by a folder holding a file, the folder's creation accepted at a "
     "crash and not closed, then the folder replaced here by a file: the scan took the file the store still held "
     "at that path for the folder's entry too, so the folder's deletion was not queued, and through the mount the "
     "refresh after the pull showed the folder again beside the file, where it then stayed on both sides",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 5803606: the same with the file made there",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Write, 0, 1, 0},
      {Op::Crash, 1, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 4802979: two folders made there, D and D/D, a stop in the pull, D replaced here by a file and a file "
     "made there in D/D: through the mount the deletions of D/D and D, which keep both folders for that file, "
     "failed at every cycle: D/D was made again before D, through the place of the file made here",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0},
      {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::ServiceWriteOtherCase, 1, 0, 0}},
     false},
    {"seed 4835440: a file made there and shown here, deleted and written again here, edited there before the "
     "deletion was sent: through the mount the pull stored the service's edit as the version shown here, and "
     "the file here went up over it",
     {{Op::ServiceWrite, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::Write, 0, 2, 0},
      {Op::ServiceEdit, 0, 0, 0}}},
    {"seed 4842346: the same, the file replaced here by a folder and that by a file after the edit there",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0},
      {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"an upload accepted before a crash, then moved and renamed there: the move and rename were put back",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
      {Op::ServiceRename, 0, 1, 0}}},
    {"a file moved there into a folder deleted here went with the folder, into the Trash here, where a file written "
     "there into it brings the folder back (through the mount, the folder came back)",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"seed 1000701: a file edited here (keeping its stamp) and a folder removed here, the edit sent at a crash and "
     "the folder's deletion not yet, then the service moved the sent file into that folder: the deletion took the "
     "user's latest version into the Trash here, where a file sent from a place it still stands here and moved "
     "there into a folder removed here keeps the folder, as an agreed file does (through the mount, the folder "
     "came back)",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::EditKeepingStamp, 0, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ServiceMove, 0, 0, 0}}},
    {"seed 1774100: a file renamed here, sent at a crash, then replaced here by a folder: the file came back on both "
     "sides, the folder beside it as its conflicted copy",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Rename, 0, 1, 0}, {Op::Crash, 2, 0, 0},
      {Op::ReplaceFileWithFolder, 0, 0, 0}}},
    {"seed 4845980: a file made there, read and moved here into a new folder, then the drive folder lost: through "
     "the mount, its return showed the file again where it was before any scan saw the move, and it was held "
     "twice there",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::LoseMount, 0, 0, 0}}},
    {"seed 4882586: a file moved there out of a folder, then the folder deleted here: the file came back",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMove, 0, 0, 1},
      {Op::DeleteFolder, 0, 0, 0}}},
    {"seed 4882149: the same, the folder deleted here before the move there",
     {{Op::Write, 0, 1, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 1}},
     false},
    {"seed 4912771: a file shown here and never read (a placeholder through the mount), renamed here, then replaced "
     "by a folder while the disk was full: the model took the user's removal for a loss, since it looked for the "
     "unread file's version under its old name",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 1, 0}, {Op::FullDisk, 0, 0, 0},
      {Op::ReplaceFileWithFolder, 0, 0, 0}},
     false},
    {"seed 4968845: a file's edit sent at a crash before a pull listed it, the file renamed here and a new file "
     "written under its old name: the new file's upload took the sent edit there for its own, so the edit went "
     "up again under the new name and stood there twice",
     {{Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::EditKeepingStamp, 1, 0, 0},
      {Op::Crash, 2, 0, 0}, {Op::Rename, 1, 0, 0}, {Op::Write, 0, 1, 0}},
     false},
    {"seed 4952291: a file replaced here by a folder of its name and synced, the service moved the folder's file "
     "out of it, then the folder replaced here by a file: through the mount, which queues the folder's removal "
     "alone, the folder's deletion went after the file in its place and left the moved file there, so it came back",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMove, 1, 0, 1}, {Op::ReplaceFolderWithFile, 0, 0, 0}},
     false},
    {"seed 4965496: the same, the service making a folder in the replaced folder and moving the folder's file into "
     "it: the folder stayed there for the one new in it, which kept the file moved within the removed folder",
     {{Op::Write, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Delete, 1, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 1}}},
    {"the same as seed 4882586 with a folder the service moved out of the folder removed here: it came back with "
     "its file",
     {{Op::MakeFolder, 0, 0, 0}, {Op::MakeFolder, 1, 1, 0}, {Op::Write, 2, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMoveFolder, 1, 0, 2}, {Op::DeleteFolder, 0, 0, 0}}},
    {"seed 4993161: a file shown here and never read, moved here into a folder made here while edited there, its "
     "fetch refused by the full disk after the move's push agreed on the version it showed: through the mount, the "
     "user's read then brought the service's version, which the next push took for an edit here, so both sides' "
     "versions were kept and it was held twice there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ServiceWriteOtherCase, 1, 2, 0}, {Op::Sync, 1, 1, 0}, {Op::Move, 0, 1, 0},
      {Op::ServiceEdit, 0, 1, 1}, {Op::FullDisk, 0, 0, 0}, {Op::ServiceWrite, 1, 3, 0}},
     false},
    {"seed 4940823: a file accepted as the program died (the reply lost), a file made here under another name, "
     "then the service renamed the sent file onto that name: the retried send took the renamed file for a stale "
     "copy, since the name was taken here, deleted it there and sent the file again under its old name",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::Write, 0, 2, 0}, {Op::ServiceRename, 0, 2, 0}},
     false},
    {"seed 4318725: a file made there, replaced here by a folder, the folder renamed and replaced by a file, sent; "
     "then the service moved that file into a folder made there and gave that folder the file's name: the file "
     "here, standing where the folder was to be made, never followed into it, and the next scan kept it as a "
     "conflicted copy on both sides, undoing the move",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::RenameFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMakeFolder, 0, 1, 0}, {Op::ServiceMove, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 0, 0}}},
    {"seed 4987653: a file made on both sides, the one here kept aside by the scan of a push the program stopped "
     "in, the service's version shown again, then replaced here by a folder and that by a file: the file written "
     "in its place, taken for an edit on both sides (no version agreed on), went up as a conflicted copy and the "
     "removed version came back under the name (through the mount)",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Crash, 0, 0, 0},
      {Op::ReplaceFileWithFolder, 1, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}},
     false},
    {"seed 4970420: a file accepted as the program died, renamed there, then the mount lost and the program died "
     "again mid-push: the retry read the bare folder under the lost mount, took the file for deleted here, "
     "deleted the renamed file there and sent the file again under its old name",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 1, 0}, {Op::LoseMount, 0, 0, 0},
      {Op::Crash, 1, 0, 0}}},
    {"seed 4978233: a folder made there and one made here, synced, the service deleted the one made here and "
     "renamed the other to its name: the pull followed the rename while the deleted folder still held the name "
     "here, so the renamed folder stood as F (1) (or its rename was sent back)",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::MakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceDeleteFolder, 1, 0, 0}, {Op::ServiceRenameFolder, 0, 2, 0}},
     false},
    {"the same with a file made here in the deleted folder, which the service moved out of it first: the folder "
     "waited for the follow, and the renamed one, numbered beside it, stood as F (1)",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::MakeFolder, 0, 2, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 2}, {Op::ServiceDeleteFolder, 1, 0, 0}, {Op::ServiceRenameFolder, 0, 2, 0}},
     false},
    {"seed 4411763: a.txt and A.txt made here, the program stopped once A.txt's send was done and before a.txt's "
     "went, A.txt replaced here by a folder and the sent file renamed there onto a.txt: the pull took it for a "
     "file of the service's, since only a sent file removed here and listed where nothing stands here went, so "
     "the removed file came back under a.txt and the file made here went aside as a conflicted copy",
     {{Op::Write, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::ServiceRename, 0, 0, 0}}},
    {"seed 5038210: a file made here in other case, edited during its download, its folder deleted there, moved "
     "here and edited there: the move fetched the edit and failed on the folder gone there, the write during the "
     "download made the file again at the old name, whose send found the item still there and sent nothing; the "
     "move's retry deleted that item, and the pull took it for the deletion of a send and trashed the write",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::EditDuringDownload, 0, 0, 0}, {Op::ServiceDeleteFolder, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::ServiceEdit, 0, 0, 0}}},
    {"seed 5240064: a file written here (no placeholder: the mount reports neither its rename nor its removal) and "
     "sent, renamed here, the program stopped before the rename went, then the file removed here: the scan queued "
     "no deletion beside the waiting rename, the rename went alone, and the path the pull then stored made the "
     "mount show the removed file again",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0},
      {Op::Crash, 0, 0, 0}, {Op::Delete, 0, 0, 0}}},
    {"seed 4741299: a file replaced here by a folder, a file written in it, the program stopped once that file's "
     "send was taken and before its job was closed; the folder renamed, then replaced by a file, and the program "
     "stopped after the send's retry: the retry looked for the send under the folder the path names now, the "
     "replaced file, failed and was dropped, so the folder's deletion took the send for the service's own and the "
     "removed file came back",
     {{Op::Write, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Write, 1, 1, 0},
      {Op::Crash, 3, 0, 0}, {Op::RenameFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 2, 0, 0}}},
    {"seed 5317594: a file made here, its send cut off by a crash, replaced here by a folder while the service "
     "renamed an agreed file onto its name: the send waiting at that path held the folder back for a cycle, so "
     "its pull met the rename first, could not follow it onto the folder, and the next scan sent the file back "
     "under its old name and deleted the renamed one",
     {{Op::Write, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Crash, 0, 0, 0},
      {Op::ReplaceFileWithFolder, 1, 0, 0}, {Op::ServiceRename, 0, 1, 0}}},
    {"seed 5327197: A.txt made there and shown here, replaced here by a folder and the file written in it moved "
     "out: through the mount, the removal's deletion waited at A.txt before the scan, which then queued nothing "
     "for the folder there, so the pull's orphan walk took the empty folder away; a stop in that pull kept it, "
     "and the next scan sent it (queued, it met the shown file, never agreed on, under its name there and took a "
     "conflicted name)",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::Move, 0, 0, 0}, {Op::StopInPull, 1, 0, 0}},
     false},
    {"the same with A.txt renamed here to a.txt first: the rename and the deletion waiting at a.txt kept the "
     "folder there from going up",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0},
      {Op::ReplaceFileWithFolder, 0, 1, 0}, {Op::Move, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}},
     false},
    {"seed 5402635: a.txt made there and shown here, replaced here by a folder and the program stopped before the "
     "folder's send: through the mount, the removal's deletion stood ahead of the folder in the queue, failed as "
     "it waits for it, and the restart dropped the failed job, so the file came back (the scan queues no "
     "deletion of a file shown and never agreed on)",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}},
     false},
    {"seed 4893575: a file made on both sides, whose send found the service's under its name and sent nothing, a "
     "file made there in other case, a write here during the next download, and a stop once the pull stored the "
     "listing: the scan after the stop kept the file here aside before that pull had ended, so the repeated pull "
     "brought the service's version first and the write landed in it, not in the other file as without the stop",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::EditDuringDownload, 0, 0, 0}, {Op::ServiceWriteOtherCase, 0, 0, 0},
      {Op::Write, 0, 1, 0}, {Op::StopInPull, 0, 0, 0}, {Op::Delete, 0, 0, 0}}},
    {"seed 4858803: a file edited here, the edit accepted just before a crash, then renamed there and moved there "
     "into a folder renamed here (the rename not sent yet): the retry looked for that folder where the store had "
     "it, found nothing there, sent the edit again and deleted the moved copy, so the rename and move were undone",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::Edit, 0, 0, 0},
      {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 1, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::ServiceMove, 0, 0, 0}}},
    {"the same with a new file sent just before a crash: it follows its send into the renamed folder here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceRename, 0, 1, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::ServiceMove, 0, 0, 0}}},
    {"seed 5364871: a file made here replaced by a folder of its name, a file written in a new folder and accepted "
     "as the program died, then the service moved that file out onto the folder's name at the top and renamed its "
     "folder: the pull followed the rename first, looked for the send where it had been, took it for gone here, "
     "deleted it there, and it went up again into the renamed folder",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0},
      {Op::WriteOtherCase, 2, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceMove, 0, 0, 1}, {Op::ServiceRenameFolder, 0, 0, 0}},
     false},
    {"seed 4936654: a file written here in a folder deleted there, and another folder renamed there onto its name: "
     "the folder here, kept for the file, held that name, so the renamed one could not follow and the scan sent "
     "its old name back; the two are one, as a folder made here under a listed one's name",
     {{Op::MakeFolder, 0, 1, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::WriteOtherCase, 1, 0, 0},
      {Op::ServiceDeleteFolder, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 0, 0}}},
    {"seed 5431843: a file shown here and never read, edited in place keeping its size and time, went up as a "
     "conflicted copy in a cycle the program stopped in its pull: the next scan took the copy for the item sent "
     "without marking it, so the mount refused the user's rename of the copy (as a placeholder of no item) and the "
     "rename was lost",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::EditKeepingStamp, 0, 0, 0}, {Op::StopInPull, 0, 0, 0},
      {Op::Rename, 0, 0, 0}},
     false},
    {"seed 5605174: a folder synced, renamed here, then replaced here by a file of its new name while the "
     "service deleted it: the rename found the file sent under that name there and kept the file here aside as "
     "a conflicted copy for the folder, so the same bytes went up twice",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0},
      {Op::ServiceDeleteFolder, 0, 0, 0}}},
    {"seed 5532441: the same with the folder made there",
     {{Op::ServiceMakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 0, 0},
      {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::ServiceDeleteFolder, 0, 0, 0}},
     false},
    {"seed 5111111: a file written here and accepted there at a crash, replaced here by a folder while the "
     "service renamed it and moved it into a folder: the retried upload looked for its send moved there under its "
     "name only, so it was never withdrawn and the removed file came back",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::ServiceRename, 0, 1, 0}, {Op::ServiceMove, 0, 0, 0}}},
    {"seed 5811803: a file made here in another case and sent at a crash, renamed there and moved into a folder "
     "made there, then replaced here by a folder: the retried send looked for what it had sent under another name "
     "in its folder or under its name in another, never both, so the file the user removed came back",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}},
     false},
    {"the same with a synced folder replaced here by a file, the file sent at a crash, renamed there and moved "
     "into the folder, then removed here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceRename, 0, 2, 0}, {Op::ServiceMove, 0, 0, 0}, {Op::Delete, 0, 0, 0}}},
    {"seed 5915518: a file sent just before the program died, renamed there, then edited here keeping its size and "
     "time, and a pull stopped once the listing was stored: the refresh showed the renamed file at its new name "
     "while the file here still stood where it went up from, so the next pull agreed on that entry as the item, "
     "the edit went up as a new file under the old name, and the renamed file kept the old bytes",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ServiceRename, 0, 1, 0},
      {Op::EditKeepingStamp, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 6245791: a file edited here keeping its size and time and renamed here, edited there, synced, then its "
     "folder removed here: the scan sent the rename alone, the pull met the edit on both sides and left it to the "
     "next cycle, so the service's version never came here and the folder came back there for it",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::EditKeepingStamp, 0, 0, 0}, {Op::Rename, 0, 1, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}},
     false},
    {"seed 6234246: a folder synced, replaced here by a file, the file sent at a crash before the folder's deletion, "
     "renamed there, then replaced here by a folder again: that folder was the synced one made again, which the store "
     "still held at the path the file went up from and which stood for the file there, so the pull never took the "
     "file for gone here and the file the user removed came back",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceRename, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}}},
    {"seed 6532371: a file synced, replaced here by a folder, a crash mid-push, a file in other case written in "
     "the folder there, the folder deleted here, the file edited there: the service held a file and a folder of "
     "one name, the folder here under another",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}},
     false},
    {"seed 6707637: files written in other case on both sides, a file replaced here by a folder, a stop in the "
     "pull, the folder removed here, edits on both sides: the edit kept as a conflicted copy in the second the "
     "folder went aside took the folder's name there, so the service held a file and a folder of one name",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::StopInPull, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::EditKeepingStamp, 0, 0, 0},
      {Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}},
     false},
    {"seed 6041047: a folder made here, a crash, deleted there and another made there under its name, a file "
     "written in it here, synced, the folder removed here: the pull let the deleted folder go for the file "
     "waiting below it and listed the new one at its path unagreed, so the removal was taken for a folder never "
     "here and the folder came back",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceDeleteFolder, 0, 0, 0},
      {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    // The model's expectation was at fault: one cycle leaves the user's file at the name of the service's
    // new file (kept aside as a conflicted copy only by the next scan), so the service's file never stood
    // here and stays there with its folder.
    {"seed 7241549: a file written here at the name of one new there, its folder replaced by a file after "
     "one cycle, counted by the model as removed though the service's file never stood here",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0},
      {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}},
     false},
    {"seed 6487107: a folder replaced here by a file, a crash once the file's send went up with its reply lost, "
     "the file edited there and replaced here by a folder again: that folder, made again, kept the old one's "
     "name there beside the file sent, and the pull brought the file under the name and the folder numbered",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceEdit, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}}},
};

// The program stopped at each step of a pull that brings renames, moves, edits, a new file and a deleted
// folder from there, with an edit here and a write during a download: each settles as the pull run to
// its end does, and the steps after it find the same trees.
inline void run_stops_at_each_pull_step(ModelRun& model) {
  for (uint32_t point = 0; point < std::size(kPullPoints); ++point) {
    SCOPED_TRACE(point);
    const std::vector<Step> steps{
        {Op::MakeFolder, 0, 0, 0},  {Op::Write, 0, 0, 0},         {Op::Write, 1, 1, 0},
        {Op::Write, 0, 2, 0},       {Op::MakeFolder, 0, 1, 0},    {Op::Write, 2, 0, 0},
        {Op::Sync, 0, 0, 0},        {Op::ServiceRename, 0, 1, 0}, {Op::ServiceMove, 1, 0, 1},
        {Op::ServiceEdit, 2, 0, 0}, {Op::ServiceWrite, 1, 2, 0},  {Op::ServiceDeleteFolder, 1, 0, 0},
        {Op::Edit, 0, 0, 0},        {Op::EditDuringDownload, 0, 0, 0}, {Op::StopInPull, point, 0, 0},
        {Op::Rename, 0, 0, 0},      {Op::ServiceEdit, 0, 0, 0}};
    EXPECT_EQ(model.run(steps), "");
    EXPECT_EQ(model.pulls_stopped(), 1) << "the pull never reached its stop";
  }
}

// Runs each kept sequence with the names shared by both sides.
inline void run_kept(ModelRun& model, std::span<const Kept> kept) {
  for (const auto& k : kept) {
    model.reads_each_step(k.reads_each_step);
    EXPECT_EQ(model.run(k.steps), "") << k.fault << "\n" << describe(k.steps);
  }
  model.reads_each_step(true);
}

}  // namespace velmora::core::model
