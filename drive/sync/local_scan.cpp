// The scan's walk: one listing per open folder, one hash look-up per entry before anything else is
// read; a known file costs one stat, and its content is read only when its stamp moved.
#include "drive/sync/local_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "core/src/backend/sync_time_limits.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/digest/sha256.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/sync/local_reconcile.h"
#include "drive/sync/sync_decision.h"
#include "drive/sync/upload_file.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::core {

namespace {

// The folder being walked as the service knows it: the root, a stored folder (its id), or a folder
// that is new here (no id yet: what lies in it is sent once the folder is known).
struct WalkParent {
  bool known = true;
  std::optional<std::string> id;
  // A folder made anew there for a stored one moved here into another folder: that one's id.
  std::optional<std::string> was;
  // A known folder's index in the scan's list of items.
  std::optional<uint32_t> index;
};

bool in_relay_key(std::string_view key) { return is_top_folder_key(key, "nembra"); }

std::string parent_key(std::string_view key) {
  auto cut = key.rfind('\\');
  return cut == std::string_view::npos ? std::string() : std::string(key.substr(0, cut));
}

// Whether `a` comes before `b` in list_local_items' order (shortest path first): of two items with one
// stored path or one inode, the earlier one stands for the entry.
bool listed_before(const ScanItem& a, const ScanItem& b) {
  return a.relative_path().size() != b.relative_path().size() ? a.relative_path().size() < b.relative_path().size()
                                                              : a.relative_path() < b.relative_path();
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A known file nothing agreed on yet, read from one descriptor: its stamp, and its size and digest when
// it holds bytes of its own (none for an entry gone or not a regular file, a placeholder without
// bytes, or a file holding only bytes the drive layer is fetching).
struct UnagreedFile {
  std::optional<LocalStamp> stamp;
  bool has_content = false;
  int64_t size = 0;
  std::string sha256;
};

// Files up to this size are read in one call before anything else is asked of them.
constexpr size_t kOneRead = 64 * 1024;

UnagreedFile read_unagreed_file(const FolderHandle& folder, const std::string& name, bool mounted) {
  UnagreedFile out;
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    out.stamp = read_local_stamp(folder, name);  // unreadable: its stamp still tells a moved item
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  out.stamp = stamp_of(st);
  const auto done = [&]() -> UnagreedFile& {
    ::close(fd);
    return out;
  };
  if (!S_ISREG(st.st_mode)) return done();
  // The mount's mark: what the file holds is the service's bytes still arriving (or failed to). Without
  // it, all the file holds is the user's there, holes too (a truncation through the mount).
  if (mounted && platform::read_attribute_of(fd, platform::kDehydratedAttribute)) return done();
  Sha256Stream hash;
  uint64_t size = 0;
  const auto read_rest = [&](char* buffer, size_t capacity) -> bool {
    for (;;) {
      const ssize_t got = ::pread(fd, buffer, capacity, static_cast<off_t>(size));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      hash.update(buffer, static_cast<size_t>(got));
      size += static_cast<uint64_t>(got);
    }
  };
  if (static_cast<uint64_t>(st.st_size) < kOneRead) {
    // One read asks for a byte more than the file holds: getting its size back is its end. Bytes
    // other than zero are its own, so only a file of zeros (or with no blocks) asks for the mark.
    char buffer[kOneRead];
    ssize_t got;
    do {
      got = ::pread(fd, buffer, static_cast<size_t>(st.st_size) + 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return done();
    const bool own_bytes = st.st_blocks != 0 && std::any_of(buffer, buffer + got, [](char c) { return c != 0; });
    if (!own_bytes && !mounted && is_unhydrated_placeholder(fd, st)) return done();
    hash.update(buffer, static_cast<size_t>(got));
    size = static_cast<uint64_t>(got);
    if (got != st.st_size && !read_rest(buffer, sizeof buffer)) return done();
  } else {
    if (!mounted && is_unhydrated_placeholder(fd, st)) return done();
    std::vector<char> buffer(kOneRead * 4);
    if (!read_rest(buffer.data(), buffer.size())) return done();
  }
  out.has_content = true;
  out.size = static_cast<int64_t>(size);
  out.sha256 = hash.finish();
  return done();
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Items by their stored path, letter case included (Note.txt and note.txt are two entries): open addressing over item indices, the keys living with the scan, so a
// large drive costs no allocation per item.
class KeyIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit KeyIndex(const std::vector<std::string_view, BulkAllocator<std::string_view>>& keys) : keys_(keys) {}

  void reset(size_t entries) {
    size_t capacity = 16;
    while (capacity < entries * 2) capacity <<= 1;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
  }
  uint32_t find(std::string_view key) const {
    const uint32_t slot = slots_[probe(key)];
    return slot == 0 ? kNone : slot - 1;
  }
  // Enters `index` under `key`; when the key is there already, `first(index, other)` says which stays.
  template <class First>
  void insert(std::string_view key, uint32_t index, First first) {
    uint32_t& slot = slots_[probe(key)];
    if (slot == 0 || first(index, slot - 1)) slot = index + 1;
  }

 private:
  size_t probe(std::string_view key) const {
    for (size_t i = std::hash<std::string_view>{}(key) & mask_;; i = (i + 1) & mask_)
      if (slots_[i] == 0 || keys_[slots_[i] - 1] == key) return i;
  }

  const std::vector<std::string_view, BulkAllocator<std::string_view>>& keys_;
  std::vector<uint32_t, BulkAllocator<uint32_t>> slots_;  // index + 1; 0 is empty
  size_t mask_ = 0;
};

// Agreed stamps written while the walk goes on, a batch at a time on a thread of its own: the first scan
// of a large store agrees on every file, and those writes then overlap the reading of the next files.
// Each batch is a commit of its own (a stamp stands on its own, as one written before a stop does);
// after a failed batch the rest are dropped, as one batch stops at its first failure. Small scans
// hand over nothing: their stamps go in one commit at the end.
class AgreedWriter {
 public:
  static constexpr size_t kBatch = 8192;

  explicit AgreedWriter(const CoreDatabase& database) : database_(database) {}
  ~AgreedWriter() { (void)finish({}); }
  AgreedWriter(const AgreedWriter&) = delete;
  AgreedWriter& operator=(const AgreedWriter&) = delete;

  void hand_over(std::vector<AgreedRecord> batch) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(batch));
    }
    if (!thread_.joinable())
      thread_ = std::thread([this] { write_pending(); });
    else
      ready_.notify_one();
  }

  // Waits for what was handed over, then writes `last`; the first failure.
  Status finish(std::span<const AgreedRecord> last) {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    if (!failure_) return failure_;
    return record_agreed_states(database_, last);
  }

 private:
  void write_pending() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !pending_.empty() || done_; });
      if (pending_.empty()) return;
      std::vector<AgreedRecord> batch = std::move(pending_.front());
      pending_.pop_front();
      if (!failure_) continue;
      lock.unlock();
      Status written = record_agreed_states(database_, batch);
      lock.lock();
      if (!written) failure_ = std::move(written);
    }
  }

  const CoreDatabase& database_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<AgreedRecord>> pending_;
  bool done_ = false;
  Status failure_;  // read by the walk only after the join
  std::thread thread_;
};

// Items are named by their index in the scan's list; their texts live in the list's arena.
class Scan {
 public:
  Scan(const DesktopCore& core, std::filesystem::path root, const ScanWalkHooks& hooks)
      : core_(core), root_path_(std::move(root)), hooks_(hooks) {}

  // The walk's writes go to the store in batches, the jobs together at its end, also when it failed
  // part-way: a store of many files costs no commit per file. A stop before then loses nothing the next
  // scan would not find again.
  Status run() {
    Status walked = walk_drive();
    Status agreed = agreed_writer_.finish(agreed_);
    Status followed;
    for (const auto& [from, to] : followed_folders_)
      if (followed) followed = move_waiting_mutations_below(core_.database, from, to);
    auto queued = enqueue_mutations(core_.database, queued_);
    // The deletions the mount queued at a path before the entry that replaced their items there go after
    // it, as the scan queues them itself: a failed try ahead of it would not outlive a restart.
    Status moved;
    for (const auto& path : replaced_at_)
      if (moved && queued) moved = move_deletions_after(core_.database, path);
    Status placed = place_unfollowed_items(core_.database, unfollowed_places_);
    if (!walked) return walked;
    if (!agreed) return agreed;
    if (!followed) return followed;
    if (!queued) return std::move(queued).error();
    if (!moved) return moved;
    if (!placed) return placed;
    return {};
  }

 private:
  Status walk_drive() {
    list_ = VEL_TRY(list_scan_items(core_.database, root_path_));
    const auto& items = list_.items;
    keys_.reserve(items.size());
    by_key_.reset(items.size());
    for (uint32_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_folder && !items[i].has_agreed_state()) unagreed_files_ = true;
      keys_.push_back(items[i].relative_path());
      by_key_.insert(keys_[i], i, [&](uint32_t a, uint32_t b) { return listed_before(items[a], items[b]); });
    }
    seen_.assign(items.size(), false);
    for (auto& retired : list_.retired) retired_.emplace(retired.local_inode, std::move(retired.id));
    auto waiting = VEL_TRY(list_waiting_job_keys(core_.database));
    waiting_paths_.insert(waiting.local_paths.begin(), waiting.local_paths.end());
    waiting_items_.insert(waiting.item_ids.begin(), waiting.item_ids.end());
    // A rename of an item the store let go of (deleted there meanwhile) can never be sent: its entry is
    // new here, and goes up as such.
    for (const auto& [id, path] : waiting.renames)
      if (!items_by_id().contains(id)) waiting_paths_.erase(path);
    // Nor can a new file's send whose file a folder replaced since (it leaves the queue once tried): the
    // folder goes up in this cycle, before the pull meets what the service put under that name meanwhile.
    std::unordered_map<std::string_view, long> jobs_at;
    for (const auto& path : waiting.local_paths) ++jobs_at[path];
    for (const auto& path : waiting.new_file_sends)
      if (--jobs_at[path] == 0) only_file_sends_.insert(path);
    // An edit or move sent since the last pull is a file the store does not know yet: its path waits
    // for the pull, as a new file's does. A file made there once the entry moved away would take the
    // sent file there for its own, and the change would stand there under both names.
    for (auto& [id, path] : waiting.replacements) {
      waiting_paths_.insert(path);
      replaced_from_[std::move(id)] = std::move(path);
    }
    std::unordered_map<std::string, long> renames;
    for (auto& [id, path] : waiting.renames) {
      ++renames[id];
      renamed_to_[id] = std::move(path);  // the last one queued
    }
    for (const auto& id : waiting.item_ids) --renames[id];
    for (const auto& [id, left] : renames)
      if (left == 0) renamed_only_.insert(id);
    // Paths whose waiting jobs are all items' own (renamed onto the name, removed from it: the mount
    // reports both at once), by those items.
    std::unordered_map<std::string, long> itemless;
    for (const auto& path : waiting.local_paths) ++itemless[path];
    for (const auto& [id, path] : replaced_from_) ++itemless[path];
    for (auto& [id, path] : waiting.of_items) {
      --itemless[path];
      item_jobs_at_[std::move(path)].push_back(std::move(id));
    }
    std::erase_if(item_jobs_at_, [&](const auto& at) { return itemless[at.first] != 0; });
    relay_known_ = by_key_.find(kRelayFolderName) != KeyIndex::kNone;

    // The drive root may itself be a link the user set up; every folder below it is opened without one.
    // A mount's entries are read in its content folder, as the pull reads them, so both see the same
    // stamps (the mount numbers its inodes itself); jobs still name the drive folder.
    auto [content, lost] = core_.with_state(
        [](const CoreState& state) { return std::pair(state.drive_content_folder, state.drive_folder_lost); });
    // The bare folder under a lost mount holds nothing of the drive, whatever the user put there since.
    if (lost) return Error(kDriveFolderUnprovenText);
    auto root = FolderHandle::open(content.value_or(root_path_), true);
    if (!root) return std::move(root).error().context("read Kossam local directory");
    // An empty mount point or another folder would read as every agreed item deleted here.
    if (!VEL_TRY(prove_drive_folder(core_, *root, list_))) return Error(kDriveFolderUnprovenText);
    VEL_CHECK(walk(*root, root_path_, std::string(), std::string(), WalkParent{}));
    VEL_CHECK(walk_set_aside());
    VEL_CHECK(queue_deletions());
    for (const auto& [inode, id] : retired_) {
      // A retired item whose file is gone waits for nothing; its inode may be given to a new file.
      if (!retired_seen_.contains(inode)) (void)delete_item(core_.database, id);
    }
    std::sort(refused_.begin(), refused_.end());
    core_.with_state([&](CoreState& state) { state.names_not_synced = std::move(refused_); });
    return {};
  }

  // `here` is the folder's path as the jobs name it (the descriptor's own path is no name to keep).
  Status walk(const FolderHandle& folder, const std::filesystem::path& here, const std::string& relative,
              const std::string& relative_key, const WalkParent& parent) {
    if (hooks_.opened) hooks_.opened(folder.path());
    auto listed = folder.list();
    if (!listed) {
      // A folder below the root removed since the walk opened it held nothing; the next scan finds it gone.
      if (!relative_key.empty() && folder.removed()) return {};
      return std::move(listed).error().context("read Kossam local entry");
    }
    if (hooks_.listed) hooks_.listed(folder.path());
    // By name, not in the file system's order (a hash of the names on most): the jobs queue in one order
    // for the same entries, whatever second a conflicted copy's name carries.
    std::sort(listed->begin(), listed->end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    const std::vector<FolderEntry>& entries = *listed;
    listed_.insert(relative_key);
    // A stored folder read under another path (renamed here, or not yet where a stored listing put it):
    // the store still has its entries under its stored path until the pull follows, so an entry gone
    // from it, or replaced by one of the other kind, is known by that path and its name here.
    std::string_view stored_key;
    if (parent.index && keys_[*parent.index] != relative_key) {
      stored_key = keys_[*parent.index];
      if (listed_.insert(std::string(stored_key)).second) read_under_.emplace(std::string(stored_key), here);
    }
    std::string stored_entry_key;
    const auto reads = read_files(folder, entries, relative_key);
    // One key buffer per folder: most entries are known files, and their keys are only looked up.
    std::string key;
    std::string entry_relative;
    const bool top = relative_key.empty();
    for (size_t at = 0; at < entries.size(); ++at) {
      // The walk writes nothing until its end: stopped here, the next scan walks again.
      VEL_CHECK(sync_stop_status());
      const FolderEntry& entry = entries[at];
      if (is_download_temp_name(entry.name)) continue;
      if (entry.kind != FolderEntryKind::Directory && entry.kind != FolderEntryKind::File) continue;
      const bool is_dir = entry.kind == FolderEntryKind::Directory;
      if (top && is_dir && entry.name == kTrashFolderName) continue;
      // A name that is no stored path's component (one with a "\\" or bytes that are not UTF-8) is never
      // known, and could never be sent.
      const bool ascii = is_ascii(entry.name);
      if (!has_relative_form(entry.name) || (!ascii && !is_valid_utf8(entry.name))) {
        VEL_CHECK(refuse(folder, relative, entry, NameRefusal::NotHeldElsewhere));
        continue;
      }
      // Only a folder's walk goes on with its relative path.
      entry_relative.clear();
      if (is_dir) {
        entry_relative = relative;
        if (!relative.empty()) entry_relative += '\\';
        entry_relative += entry.name;
      }
      key = relative_key;
      if (!key.empty()) key += '\\';
      key += entry.name;

      // "Known" is decided before any attribute of the entry is read.
      // A stored item found elsewhere by its inode stands there: what is at its old path is new.
      uint32_t known = by_key_.find(key);
      bool by_stored_key = false;
      if (known == KeyIndex::kNone && !stored_key.empty()) {
        stored_entry_key.assign(stored_key);
        stored_entry_key += '\\';
        stored_entry_key += entry.name;
        // Stands here for that entry: a folder made later at the stored path is not it.
        if (const uint32_t stood = by_key_.find(stored_entry_key); stood != KeyIndex::kNone && !seen_[stood]) {
          known = stood;
          by_stored_key = true;
          moved_here_.insert(stood);
        }
      }
      if (known != KeyIndex::kNone && (by_stored_key || moved_here_.empty() || !moved_here_.contains(known)) &&
          (list_.items[known].is_folder == is_dir || !refused_drive_name(entry.name, top, is_dir))) {
        const EntryRead* read = reads.empty() ? nullptr : &reads[at];
        VEL_CHECK(visit_known(folder, here, entry, entry_relative, key, known, parent,
                              read && read->stated ? &read->stamp : nullptr,
                              read && read->unagreed ? &*read->unagreed : nullptr));
        continue;
      }
      // A stored folder's name held by a file (the relay folder's, say) is reported as well.
      if (auto refused = refused_drive_name(entry.name, top, is_dir)) {
        VEL_CHECK(refuse(folder, relative, entry, *refused));
        continue;
      }
      if (in_relay_key(key) && !relay_known_) continue;
      if (is_ignored_local_name(here / entry.name)) continue;
      VEL_CHECK(visit_unknown(folder, here / entry.name, entry, entry_relative, key, parent));
    }
    return {};
  }

  // What was read of one folder's files before their visits.
  struct EntryRead {
    bool stated = false;  // `stamp` was read; none there means the entry went
    std::optional<LocalStamp> stamp;
    std::optional<UnagreedFile> unagreed;
  };

  // The files of a folder read on a few threads at once, as none waits on another: in a large folder
  // each file's stamp (an unchanged known file costs only its stat), and in any folder the content of
  // known files nothing agreed on yet (a store from before the agreed state hashes each file once).
  // None when there is too little to share.
  std::vector<EntryRead> read_files(const FolderHandle& folder, const std::vector<FolderEntry>& entries,
                                    const std::string& relative_key) const {
    constexpr size_t kSmallFolder = 512, kFewContents = 32, kMostThreads = 4, kBatch = 16;
    std::vector<EntryRead> reads;
    const size_t threads = std::min<size_t>(kMostThreads, std::thread::hardware_concurrency());
    if (threads < 2) return reads;
    const bool stat_all = entries.size() >= kSmallFolder;
    std::vector<uint32_t> contents;
    std::string key;
    for (uint32_t i = 0; unagreed_files_ && i < entries.size(); ++i) {
      if (entries[i].kind != FolderEntryKind::File || is_download_temp_name(entries[i].name)) continue;
      key = relative_key;
      if (!key.empty()) key += '\\';
      key += entries[i].name;
      const uint32_t known = by_key_.find(key);
      if (known == KeyIndex::kNone) continue;
      const ScanItem& item = list_.items[known];
      if (item.is_folder || item.has_agreed_state() || in_relay_key(key) ||
          waiting_items_.contains(std::string(item.id())))
        continue;
      contents.push_back(i);
    }
    if (!stat_all && contents.size() < kFewContents) return reads;
    reads.resize(entries.size());
    for (uint32_t i : contents) reads[i].unagreed.emplace();
    std::vector<uint32_t> work;
    if (stat_all) {
      for (uint32_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == FolderEntryKind::File) work.push_back(i);
    } else {
      work = std::move(contents);
    }
    const bool mounted = drive_folder_mounted(core_);
    std::atomic<size_t> next{0};
    const auto read = [&] {
      for (size_t from; (from = next.fetch_add(kBatch)) < work.size();) {
        for (size_t w = from; w < std::min(work.size(), from + kBatch); ++w) {
          EntryRead& entry = reads[work[w]];
          const std::string& name = entries[work[w]].name;
          if (entry.unagreed) {
            *entry.unagreed = read_unagreed_file(folder, name, mounted);
            entry.stated = true;
            entry.stamp = entry.unagreed->stamp;
          } else {
            struct stat st {};
            entry.stated = true;
            if (folder.stat_entry(name, st)) entry.stamp = stamp_of(st);
          }
        }
      }
    };
    std::vector<std::thread> readers;
    for (size_t t = 1; t < std::min(threads, (work.size() + kBatch - 1) / kBatch); ++t) readers.emplace_back(read);
    read();
    for (auto& reader : readers) reader.join();
    return reads;
  }

  // `here` is the folder's own path: an entry's full path is made only when a job or folder needs it.
  Status visit_known(const FolderHandle& folder, const std::filesystem::path& here, const FolderEntry& entry,
                     const std::string& relative, const std::string& key, uint32_t index,
                     const WalkParent& parent, const std::optional<LocalStamp>* read_stamp,
                     const UnagreedFile* unagreed) {
    const ScanItem& item = list_.items[index];
    seen_[index] = true;
    const bool is_dir = entry.kind == FolderEntryKind::Directory;
    if (is_dir != item.is_folder) {
      // Replaced here by an entry of the other kind: that entry is new, and the agreed item is deleted
      // there after it was queued, so nothing leaves there before what took its place was sent.
      if (in_relay_key(key) || is_ignored_local_name(here / entry.name)) return {};
      other_kind_at_.insert(index);
      if (item.has_agreed_state() && item.local_inode != kEntryGiven.inode)
        later_deletions_.emplace_back(index, here / entry.name);
      return visit_unknown(folder, here / entry.name, entry, relative, key, parent);
    }
    if (is_dir) {
      auto sub = VEL_TRY(open_listed_folder(folder, entry.name));
      if (!sub) return {};  // gone since the listing: the next scan sees it so
      if (!in_relay_key(key) && (is_another_folder(folder, entry.name, item.id(), item.local_inode) ||
                                 made_again_on_its_inode(folder, entry.name, item) ||
                                 unmarked_in_its_place(folder, entry.name, item))) {
        // Another folder at the stored folder's path: which one it is shows once the rest of the walk
        // has looked for the stored folder elsewhere.
        seen_[index] = false;
        set_aside_.push_back(SetAside{std::move(*sub), here / entry.name, relative, key, index, parent,
                                      is_valid_utf8(entry.name) ? std::optional(entry.name) : std::nullopt});
        return {};
      }
      if (!item.has_agreed_state() && !in_relay_key(key)) {
        if (auto stamp = read_local_stamp(folder, entry.name))
          VEL_CHECK(agree(item, "", 0, *stamp));
      }
      return walk(*sub, here / entry.name, relative, key, WalkParent{true, std::string(item.id()), std::nullopt, index});
    }
    if (in_relay_key(key)) return {};
    if (!item.has_agreed_state()) {
      // Its content is wanted next: one descriptor gives the stamp as well.
      UnagreedFile read_here;
      if (!unagreed && !waiting_items_.contains(std::string(item.id())))
        unagreed = &(read_here = read_unagreed_file(folder, entry.name, drive_folder_mounted(core_)));
      // An agreed item whose folder there is not here, found by its inode at the path of another item.
      if (auto stamp = unagreed ? unagreed->stamp : read_stamp ? *read_stamp : read_local_stamp(folder, entry.name)) {
        auto moved = agreed_inode(stamp->inode, false);
        if (moved && *moved != index && !seen_[*moved] && !born_since_agreed(folder, entry.name, list_.items[*moved])) {
          const ScanItem& other = list_.items[*moved];
          seen_[*moved] = true;
          moved_here_.insert(*moved);
          if (parent.known && VEL_TRY(stands_unfollowed(other, entry.name, parent.id))) return {};
          const bool same_parent = parent.known && parent.id == other.parent_id();
          std::optional<std::string> name;
          if (is_valid_utf8(entry.name)) name = entry.name;
          return queue_move(other, here / entry.name, name, parent, same_parent, edited(folder, entry.name, *stamp, other));
        }
      }
      return visit_unagreed(folder, here / entry.name, entry, index, unagreed);
    }
    auto stamp = read_stamp ? *read_stamp : read_local_stamp(folder, entry.name);
    if (!stamp || *stamp == item.agreed_stamp()) return {};
    // A placeholder that only took the service's bytes (or lost them again) holds no edit; one emptied
    // through the mount does.
    if (is_unhydrated_placeholder(folder, entry.name) && holds_none_of_the_users_bytes(core_, folder, entry.name))
      return agree(item, item.synced_sha256(), item.synced_size, *stamp);
    if (holds_only_fetched_bytes(core_, folder, entry.name)) return {};  // the next scan sees what arrived
    auto file = UploadFile::open(folder, entry.name);
    if (!file) return {};  // gone or unreadable now: the next scan looks again
    if (file->sha256_hex() == item.synced_sha256())
      return agree(item, item.synced_sha256(), item.synced_size, *stamp);
    // The bytes the service lists now (a placeholder that took them when read): both sides hold them.
    if (!item.etag().empty() && file->sha256_hex() == item.etag())
      return agree(item, item.etag(), item.size, *stamp);
    std::string id(item.id());
    if (waiting_items_.contains(id)) return {};
    // An edit: the new bytes go into the same folder under the same name, replacing the item.
    waiting_items_.insert(id);
    return enqueue(MutationType::Upload, item.id(), here / entry.name, item.parent_id(), item.name());
  }

  // A file here at the path of a service item nothing agreed on yet (made on both sides, or sent just
  // before a crash). The same bytes make it that item; other bytes are kept as a conflicted copy and
  // the original name takes the service's version at the pull.
  Status visit_unagreed(const FolderHandle& folder, const std::filesystem::path& full, const FolderEntry& entry,
                        uint32_t index, const UnagreedFile* read) {
    const ScanItem& item = list_.items[index];
    if (waiting_items_.contains(std::string(item.id()))) return {};
    // One descriptor gives the stamp, then the bytes (a store from before the agreed state meets every
    // file here once), unless the folder's files were read together.
    UnagreedFile read_here;
    if (!read) read = &(read_here = read_unagreed_file(folder, entry.name, drive_folder_mounted(core_)));
    if (!read->has_content) return {};
    const LocalStamp* const stamp = &*read->stamp;
    const bool same = item.etag().empty() ? read->size == item.size : read->sha256 == item.etag();
    if (same) {
      // Taken as that item as a pull takes it: marked too, so the layer knows the entry for the item
      // (a rename of an unmarked placeholder is refused). Marked first: the mark moves the change time.
      mark_local_identity(folder, entry.name, item.id());
      const auto marked = read_local_stamp(folder, entry.name);
      return agree(item, item.etag().empty() ? read->sha256 : std::string(item.etag()), item.size,
                   marked ? *marked : *stamp);
    }
    // Listed with bytes this program sent from here (a stop before the pull agreed on it): no change
    // there, only one here since, which goes as an edit of that item.
    if (!item.etag().empty() && VEL_TRY(sent_from(full)) == item.etag()) {
      LocalStamp edited = *stamp;
      edited.size = -1;  // never matches
      VEL_CHECK(agree(item, item.etag(), item.size, edited));
      waiting_items_.insert(std::string(item.id()));
      return enqueue(MutationType::Upload, item.id(), full, item.parent_id(), item.name());
    }
    // Sent from here since the last pull, and listed with other bytes at its path by a pull that has not
    // ended (a stop): its send found those bytes holding the name there, or the service renamed or moved
    // the file sent and another took the name. The file waits for that pull, as when it runs whole, so
    // the stop puts no copy aside before the pull takes the file to its item or brings what it owes.
    if (VEL_TRY(sent_from(full))) return {};
    // The service's earlier version, fetched into its placeholder before a listing stored at a stop
    // moved on: no edit here, and the pull leaves the new version to be fetched.
    if (VEL_TRY(shows_earlier_version(folder, entry.name, item, *read))) return {};
    const std::string conflict = VEL_TRY(keep_conflicted_copy(folder, entry.name, item.name()));
    VEL_CHECK(agree(item, "", -1, kEntryGiven));
    // Its own entry, moved here elsewhere, may still be met later in the walk: it stands for it then.
    given_.insert(index);
    return enqueue(MutationType::Upload, std::nullopt, full.parent_path() / conflict, item.parent_id(), conflict);
  }

  Result<bool> shows_earlier_version(const FolderHandle& folder, const std::string& name, const ScanItem& item,
                                     const UnagreedFile& read) {
    if (!unfollowed_etags_read_) {
      for (auto& [id, etag] : VEL_TRY(list_unfollowed_etags(core_.database)))
        unfollowed_etags_.emplace(std::move(id), std::move(etag));
      unfollowed_etags_read_ = true;
    }
    auto earlier = unfollowed_etags_.find(std::string(item.id()));
    if (earlier == unfollowed_etags_.end() || !equals_ascii_folded(earlier->second, read.sha256)) return false;
    auto attributes = platform::read_file_attributes(folder.entry_path(name), false);
    return attributes.ok() && attributes->placeholder;
  }

  Status visit_unknown(const FolderHandle& folder, const std::filesystem::path& full, const FolderEntry& entry,
                       const std::string& relative, const std::string& key, const WalkParent& parent) {
    const bool is_dir = entry.kind == FolderEntryKind::Directory;
    std::optional<std::string> remote_name;
    if (is_valid_utf8(entry.name)) remote_name = entry.name;

    auto stamp = read_local_stamp(folder, entry.name);
    std::optional<std::string> moved_from;
    if (stamp && !in_relay_key(key)) {
      if (auto moved = agreed_inode(stamp->inode, is_dir)) {
        const uint32_t index = *moved;
        const ScanItem& item = list_.items[index];
        if (!seen_[index] && !born_since_agreed(folder, entry.name, item)) {
          const bool same_parent = parent.known && parent.id == item.parent_id();
          if (VEL_TRY(left_by_the_pull(item, entry.name, is_dir, parent)))
            return visit_left_by_the_pull(folder, full, entry, relative, key, index, parent, &*stamp);
          if (!is_dir || same_parent) {
            seen_[index] = true;
            moved_here_.insert(index);
            if (!is_dir) return queue_move(item, full, remote_name, parent, same_parent, edited(folder, entry.name, *stamp, item));
            auto sub = VEL_TRY(open_listed_folder(folder, entry.name));
            if (!sub) return {};
            VEL_CHECK(queue_move(item, full, remote_name, parent, same_parent, false));
            return walk(*sub, full, relative, key, WalkParent{true, std::string(item.id()), std::nullopt, index});
          }
          // A folder moved to another folder: the routes carry no new parent, so it is made anew there
          // and what it holds follows as moves once it is known; the old folder goes as a deletion.
          if (is_dir) moved_from = std::string(item.id());
        }
      }
      // A placeholder never agreed on yet (shown, read, then moved here before a pull saw it) carries its
      // item's identity mark; so does one the layer showed again after its entry became a conflicted copy.
      if (auto marked = read_local_identity(folder, entry.name)) {
        auto found = items_by_id().find(*marked);
        const bool given = found != by_id_.end() && given_.contains(found->second);
        if (found != by_id_.end() && (!seen_[found->second] || given) && list_.items[found->second].is_folder == is_dir &&
            (!list_.items[found->second].has_agreed_state() ||
             list_.items[found->second].local_inode == kEntryGiven.inode || given)) {
          const ScanItem& item = list_.items[found->second];
          if (VEL_TRY(left_by_the_pull(item, entry.name, is_dir, parent)))
            return visit_left_by_the_pull(folder, full, entry, relative, key, found->second, parent, nullptr);
          seen_[found->second] = true;
          moved_here_.insert(found->second);
          const bool same_parent = parent.known && parent.id == item.parent_id();
          if (!is_dir) return queue_move(item, full, remote_name, parent, same_parent, false);
          if (same_parent) {
            auto sub = VEL_TRY(open_listed_folder(folder, entry.name));
            if (!sub) return {};
            VEL_CHECK(queue_move(item, full, remote_name, parent, true, false));
            return walk(*sub, full, relative, key, WalkParent{true, std::string(item.id()), std::nullopt, found->second});
          }
          // Moved to another folder: made anew there like an agreed folder, and the old one deleted
          // after what it holds was queued.
          later_deletions_.emplace_back(found->second, local_path_of(root_path_, list_.items[found->second].relative_path()));
        }
      }
      if (auto retired = retired_.find(stamp->inode); retired != retired_.end() && !is_dir) {
        // Already sent; the pull gives it its new identity. Moved here since it was sent, it is a new
        // file where it is now, and the pull deletes the copy sent from where it was. Once a pull listed
        // the replacement (its send neither waits nor is unlisted) the inode stands for nothing sent: a
        // new file that took its number is new.
        auto from = replaced_from_.find(retired->second);
        if (from == replaced_from_.end() ? waiting_items_.contains(retired->second)
                                         : from->second == to_lossy_utf8(full.string())) {
          retired_seen_.insert(stamp->inode);
          return {};
        }
      }
    }

    const std::string path_text = to_lossy_utf8(full.string());
    const bool waiting = waiting_paths_.contains(path_text) && !waits_on_the_other_kind(path_text, is_dir);
    std::optional<std::string> parent_id = parent.known ? parent.id : std::nullopt;
    if (is_dir) {
      auto sub = VEL_TRY(open_listed_folder(folder, entry.name));
      if (!sub) return {};
      if (!waiting || only_file_sends_.erase(path_text))
        VEL_CHECK(enqueue(MutationType::CreateFolder, std::nullopt, full, parent_id, remote_name));
      return walk(*sub, full, relative, key, WalkParent{false, std::nullopt, std::move(moved_from), std::nullopt});
    }
    if (waiting) return {};
    // A placeholder holding none of the user's bytes (its item gone from the store, say deleted there
    // while it was renamed here) has nothing to send: its hole would go as content. The pull's orphan
    // walk takes it away.
    if (holds_none_of_the_users_bytes(core_, folder, entry.name)) return {};
    return enqueue(MutationType::Upload, std::nullopt, full, parent_id, remote_name);
  }

  // Whether every job waiting at `path` is one of a stored item of the other kind than the entry there
  // (a file renamed onto the name and removed, a folder removed): none of them stands for that entry,
  // which is noted as replacing them there.
  bool waits_on_the_other_kind(const std::string& path, bool is_dir) {
    const auto ids = item_jobs_at_.find(path);
    const bool other = ids != item_jobs_at_.end() && std::all_of(ids->second.begin(), ids->second.end(), [&](const std::string& id) {
             const auto found = items_by_id().find(id);
             return found != by_id_.end() && list_.items[found->second].is_folder != is_dir;
           });
    if (other) replaced_at_.push_back(path);
    return other;
  }

  // A folder the walk listed, opened to walk it: none when it went, or became something else, since the
  // listing (another program at work in the drive folder); a real failure to open it ends the scan.
  static Result<std::optional<FolderHandle>> open_listed_folder(const FolderHandle& parent, const std::string& name) {
    auto sub = parent.open_folder(name);
    if (sub) return std::optional<FolderHandle>(std::move(*sub));
    if (parent.entry_gone(name, FolderEntryKind::Directory)) return std::optional<FolderHandle>();
    return std::move(sub).error().context("read Kossam local directory");
  }

  // An entry whose name is never sent stays here and is reported. An agreed item renamed or moved here
  // to such a name is still that item there: it is neither deleted nor renamed, and nothing below it.
  Status refuse(const FolderHandle& folder, const std::string& relative, const FolderEntry& entry, NameRefusal why) {
    if (is_ignored_local_name(folder.entry_path(entry.name))) return {};
    if (auto stamp = read_local_stamp(folder, entry.name)) {
      if (auto agreed = agreed_inode(stamp->inode, entry.kind == FolderEntryKind::Directory)) seen_[*agreed] = true;
    }
    std::string shown = relative;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    if (!shown.empty()) shown += '/';
    shown += entry.name;
    refused_.push_back(describe_refused_entry(shown, why));
    return {};
  }

  // The digest this program last sent from `full` since the last pull (new, or replacing an item).
  Result<std::optional<std::string>> sent_from(const std::filesystem::path& full) {
    VEL_CHECK(read_sent());
    auto found = sent_digests_.find(to_lossy_utf8(full.string()));
    if (found == sent_digests_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Status read_sent() {
    if (!sent_read_) {
      sent_read_ = true;
      for (auto& [path, payload] : VEL_TRY(list_unlisted_uploads(core_.database))) {
        if (auto digest = sent_payload_digest(payload)) sent_digests_[std::move(path)] = std::move(*digest);
      }
      for (auto& sent : VEL_TRY(list_unlisted_replacements(core_.database)))
        if (auto digest = sent_payload_digest(sent.payload_json)) sent_digests_[std::move(sent.local_path)] = std::move(*digest);
    }
    return {};
  }

  static bool born_since_agreed(const FolderHandle& folder, const std::string& name, const ScanItem& item) {
    return core::born_since_agreed(folder, name, item.local_ctime_ns);
  }

  // A folder removed and made again at its path may take the old one's inode number: born since the
  // agreement and without the item's mark, it is another folder all the same. Set aside, it stands for
  // the stored one with a stamp of its own, so a later rename of it is known as the item's move.
  static bool made_again_on_its_inode(const FolderHandle& folder, const std::string& name, const ScanItem& item) {
    return born_since_agreed(folder, name, item) && read_local_identity(folder, name) != item.id();
  }

  // A folder nothing here agreed on yet is known by the mark it was shown with, not by its path: one
  // without that mark at its path may have been made there after the shown folder was renamed or moved
  // away (a mount reports the rename before any scan). Set aside, it is new if the walk meets the
  // marked one elsewhere, and stands for the item if not, as any folder at its path did before.
  static bool unmarked_in_its_place(const FolderHandle& folder, const std::string& name, const ScanItem& item) {
    return !item.has_agreed_state() && read_local_identity(folder, name) != item.id();
  }

  // Whether a renamed or moved file's bytes differ from the agreed ones; read only when its size or
  // modification time moved.
  static bool edited(const FolderHandle& folder, const std::string& name, const LocalStamp& stamp, const ScanItem& item) {
    if (item.is_folder || (stamp.size == item.local_size && stamp.mtime_ns == item.local_mtime_ns)) return false;
    auto file = UploadFile::open(folder, name);
    return file && file->sha256_hex() != item.synced_sha256();
  }

  // Whether the item found here by its inode or its mark stands where the pull left it.
  Result<bool> left_by_the_pull(const ScanItem& item, std::string_view name, bool is_dir, const WalkParent& parent) {
    if (!parent.known && !(parent.was && !is_dir)) return false;
    return stands_unfollowed(item, name, parent.known ? parent.id : parent.was);
  }

  // Where the pull left it: the change there is the pull's to follow, nothing goes up. `stamp`: an
  // agreed entry's, to tell an edit; one known by its mark alone holds none.
  Status visit_left_by_the_pull(const FolderHandle& folder, const std::filesystem::path& full, const FolderEntry& entry,
                                const std::string& relative, const std::string& key, uint32_t index,
                                const WalkParent& parent, const LocalStamp* stamp) {
    const ScanItem& item = list_.items[index];
    const bool is_dir = entry.kind == FolderEntryKind::Directory;
    seen_[index] = true;
    moved_here_.insert(index);
    if (!parent.known) {
      // Its folder moved here is made anew there: a file still in it there goes along under the
      // name the service gave it; one moved out of it there is followed from where it stands.
      if (item.parent_id() == parent.was)
        return queue_move(item, full, std::string(item.name()), parent, false,
                          stamp && edited(folder, entry.name, *stamp, item));
      unfollowed_places_.emplace_back(std::string(item.id()), key);
      return {};
    }
    if (!is_dir) return {};
    auto sub = VEL_TRY(open_listed_folder(folder, entry.name));
    if (!sub) return {};
    return walk(*sub, full, relative, key, WalkParent{true, std::string(item.id()), std::nullopt, index});
  }

  // Whether an item found by its inode under `name` in the stored folder `parent_here` (none: the root)
  // stands where a listing the pull has not followed yet left it (its unfollowed path: the listed name
  // and folder are the service's change, followed by the pull), so only a change made here since counts
  // as a move here. Its folder renamed or moved here is still that folder.
  Result<bool> stands_unfollowed(const ScanItem& item, std::string_view name,
                                 const std::optional<std::string>& parent_here) {
    if (!unfollowed_paths_read_) {
      unfollowed_paths_read_ = true;
      for (auto& [id, path] : VEL_TRY(list_unfollowed_paths(core_.database)))
        unfollowed_paths_.emplace(std::move(id), std::move(path));
    }
    auto stood = unfollowed_paths_.find(std::string(item.id()));
    if (stood == unfollowed_paths_.end()) return false;
    const std::string& path = stood->second;
    const size_t cut = path.rfind('\\');
    std::optional<std::string_view> stood_parent;
    if (cut != std::string::npos) {
      const uint32_t folder = by_key_.find(std::string_view(path).substr(0, cut));
      if (folder == KeyIndex::kNone || !list_.items[folder].is_folder) return false;
      stood_parent = list_.items[folder].id();
    }
    const std::string_view stood_name = cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    const LocalChange here = name == stood_name && parent_here == stood_parent ? LocalChange::Unchanged : LocalChange::Moved;
    return decide(here, ServiceChange::Moved) == SyncAction::FollowServiceMove;
  }

  // A stored item found under another name or folder: a rename carries the name; a file that changed
  // folder, or was edited as well, is uploaded into its folder and the old item deleted once that
  // completed.
  Status queue_move(const ScanItem& item, const std::filesystem::path& full,
                    const std::optional<std::string>& name, const WalkParent& parent, bool same_parent, bool edited) {
    if (!name) return {};
    std::string id(item.id());
    if (waiting_items_.contains(id)) {
      // An item whose only waiting jobs are renames (as the mount reported them, or queued before a stop),
      // found where none of them puts it: renamed, moved or edited again since. Its own job follows them.
      if (!renamed_only_.contains(id)) return {};
      auto last = renamed_to_.find(id);
      const std::string path_text = to_lossy_utf8(full.string());
      // A rename the mount reported after a move into another folder carries no folder: the move is
      // sent as such.
      if (last->second == path_text && same_parent && !edited) return {};
      if (same_parent && !edited) {
        last->second = path_text;
        return enqueue(MutationType::Rename, item.id(), full, std::nullopt, name);
      }
      renamed_only_.erase(id);
    } else {
      waiting_items_.insert(id);
      if (same_parent && !edited) {
        if (*name == item.name()) return {};
        if (item.is_folder) VEL_CHECK(follow_folder_here(full.parent_path() / std::string(item.name()), full));
        return enqueue(MutationType::Rename, item.id(), full, std::nullopt, name);
      }
    }
    // Into a folder new here: queued now, after that folder's creation, and sent once the folder is
    // there (its parent comes from the folder's mark); meanwhile nothing shows the item where it was.
    return enqueue(MutationType::Upload, item.id(), full, parent.known ? parent.id : std::nullopt, name);
  }

  // A folder renamed here holds what the jobs still waiting below its old path were queued for (a new
  // file's upload a stop interrupted, say): they follow it, so their entries are neither taken for new
  // ones nor for gone ones. Only jobs still to run follow, as they do the push's own renames. Their
  // paths move here as the store's will at the end, so a folder renamed inside one renamed here is
  // found under the path the outer rename gave it.
  Status follow_folder_here(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string old_prefix = to_lossy_utf8(from.string()) + "/";
    const std::string new_prefix = to_lossy_utf8(to.string()) + "/";
    if (!job_paths_read_) {
      for (auto& job : VEL_TRY(list_pending_mutations(core_.database))) job_paths_.push_back(std::move(job.local_path));
      job_paths_read_ = true;
    }
    bool moved = false;
    for (auto& path : job_paths_) {
      if (!path.starts_with(old_prefix)) continue;
      waiting_paths_.erase(path);
      path = new_prefix + path.substr(old_prefix.size());
      waiting_paths_.insert(path);
      moved = true;
    }
    if (moved) followed_folders_.emplace_back(from, to);
    return {};
  }

  // Folders set aside at a stored folder's path. The stored folder found elsewhere (renamed or moved
  // here) makes this one new: it is sent as such, and what it holds waits for it. Found nowhere, this
  // one was made in its place and stands for it.
  Status walk_set_aside() {
    for (size_t i = 0; i < set_aside_.size(); ++i) {
      SetAside folder = std::move(set_aside_[i]);
      const ScanItem& item = list_.items[folder.index];
      if (seen_[folder.index]) {
        if (!waiting_paths_.contains(to_lossy_utf8(folder.full.string())))
          VEL_CHECK(enqueue(MutationType::CreateFolder, std::nullopt, folder.full,
                            folder.parent.known ? folder.parent.id : std::nullopt, folder.name));
        VEL_CHECK(walk(folder.handle, folder.full, folder.relative, folder.key, WalkParent{false, std::nullopt, std::nullopt, std::nullopt}));
        continue;
      }
      seen_[folder.index] = true;
      struct stat st {};
      if (::fstat(folder.handle.fd(), &st) == 0)
        VEL_CHECK(agree(item, "", 0, stamp_of(st)));
      const std::string id(item.id());
      (void)::fsetxattr(folder.handle.fd(), platform::kIdentityAttribute, id.data(), id.size(), 0);
      VEL_CHECK(walk(folder.handle, folder.full, folder.relative, folder.key, WalkParent{true, id, std::nullopt, folder.index}));
    }
    return {};
  }

  // Agreed items whose entry is gone from a folder that was read whole: deleted here.
  Status queue_deletions() {
    for (const auto& [i, path] : later_deletions_) {
      const ScanItem& item = list_.items[i];
      std::string id(item.id());
      if (waiting_items_.contains(id)) continue;
      waiting_items_.insert(id);
      VEL_CHECK(enqueue(MutationType::Delete, item.id(), path, std::nullopt, std::nullopt));
    }
    for (uint32_t i = 0; i < list_.items.size(); ++i) {
      const ScanItem& item = list_.items[i];
      const std::string_view key = keys_[i];
      if (!item.has_agreed_state() || in_relay_key(key) || seen_[i]) continue;
      // Another item of its kind the walk found stands for this path; with none found there, each is
      // gone here. One of the other kind stands for no entry of this one's kind (a folder made here in
      // a replaced file's place and sent at a stop, replaced here in turn by a file, is gone), nor does
      // one of its kind that an entry of the other kind replaced here (a folder made here at a folder's
      // path once that one was renamed here and sent at a stop, both stored there, then replaced by a file).
      if (const uint32_t other = by_key_.find(key);
          other != i && seen_[other] && list_.items[other].is_folder == item.is_folder && !other_kind_at_.contains(other))
        continue;
      if (item.local_inode == kEntryGiven.inode) continue;  // the pull brings it back
      std::string id(item.id());
      // One whose only waiting jobs are renames is found where none of them puts it, as in queue_move:
      // its deletion follows them, naming where the last one put it, so the rename is never the last
      // word there and no pull shows the entry again.
      const auto renamed = renamed_only_.contains(id) ? renamed_to_.find(id) : renamed_to_.end();
      if ((!listed_.contains(parent_key(key)) && !folder_never_here(parent_key(key))) ||
          (waiting_items_.contains(id) && renamed == renamed_to_.end()))
        continue;
      waiting_items_.insert(id);
      // Gone from a stored folder read under another path: the job names where it stood here.
      const auto under = read_under_.find(parent_key(key));
      VEL_CHECK(enqueue(MutationType::Delete, item.id(),
                        renamed != renamed_to_.end()  ? std::filesystem::path(renamed->second)
                        : under != read_under_.end() ? under->second / std::string(item.name())
                                                     : local_path_of(root_path_, item.relative_path()),
                        std::nullopt, std::nullopt));
    }
    return {};
  }

  // A folder the store holds that was never here (made there, nothing followed into it). An agreed file
  // the service moved into it since is gone here by the user's own removal (with the folder it was in
  // here, whose removal there no longer takes it), so it is sent on its own.
  bool folder_never_here(std::string_view key) const {
    const uint32_t folder = by_key_.find(key);
    return folder != KeyIndex::kNone && list_.items[folder].is_folder && !list_.items[folder].has_agreed_state();
  }

  // The agreed item (outside the relay folder) of an entry's inode and kind, read only once an entry is
  // not known by its path. By kind too: an entry replaced here by one of the other kind may hand its
  // inode number on to it, and the replaced item keeps that inode in the store until its deletion is
  // listed, while the new entry is the item its creation's reply named.
  std::optional<uint32_t> agreed_inode(uint64_t inode, bool is_folder) {
    if (!inodes_read_) {
      inodes_read_ = true;
      for (uint32_t i = 0; i < list_.items.size(); ++i) {
        const ScanItem& item = list_.items[i];
        if (!item.has_agreed_state() || in_relay_key(keys_[i])) continue;
        auto [it, inserted] = by_inode_[item.is_folder].emplace(item.local_inode, i);
        if (!inserted && listed_before(item, list_.items[it->second])) it->second = i;
      }
    }
    const auto& kind = by_inode_[is_folder];
    if (auto found = kind.find(inode); found != kind.end()) return found->second;
    return std::nullopt;
  }

  // Live items by id: wanted only once an unknown entry carries an identity mark.
  const std::unordered_map<std::string_view, uint32_t>& items_by_id() {
    if (ids_read_) return by_id_;
    ids_read_ = true;
    for (uint32_t i = 0; i < list_.items.size(); ++i) by_id_.emplace(list_.items[i].id(), i);
    return by_id_;
  }

  Status enqueue(MutationType type, std::optional<std::string_view> item_id, const std::filesystem::path& path,
                 std::optional<std::string_view> parent_id, std::optional<std::string_view> name) {
    queued_.push_back({type, owned(item_id), path, owned(parent_id), owned(name), "{}", unix_seconds_now()});
    waiting_paths_.insert(to_lossy_utf8(path.string()));
    return {};
  }

  Status agree(const ScanItem& item, std::string_view sha256, int64_t size, const LocalStamp& stamp) {
    agreed_.push_back({std::string(item.id()), std::string(sha256), size, stamp, item.row});
    if (agreed_.size() >= agreed_batch_) {
      agreed_writer_.hand_over(std::move(agreed_));
      agreed_.clear();
      agreed_.reserve(agreed_batch_);
    }
    return {};
  }

  const DesktopCore& core_;
  std::filesystem::path root_path_;
  std::vector<AgreedRecord> agreed_;
  std::vector<NewMutation> queued_;
  const ScanWalkHooks& hooks_;
  const size_t agreed_batch_ = hooks_.agreed_batch != 0 ? hooks_.agreed_batch : AgreedWriter::kBatch;
  AgreedWriter agreed_writer_{core_.database};
  ScanItemList list_;
  std::vector<std::string_view, BulkAllocator<std::string_view>> keys_;  // stored relative paths, by item
  KeyIndex by_key_{keys_};
  std::vector<bool> seen_;
  std::unordered_map<uint64_t, uint32_t> by_inode_[2];  // files, folders
  bool inodes_read_ = false;
  std::unordered_map<std::string_view, uint32_t> by_id_;
  // Items replaced here by an entry of the other kind, with the path that entry stands at.
  std::vector<std::pair<uint32_t, std::filesystem::path>> later_deletions_;
  // Items whose path holds an entry of the other kind here: none of them stands for an entry of its kind.
  std::unordered_set<uint32_t> other_kind_at_;
  // Stored folders read under another path (renamed here), by stored key: the path they were read at.
  std::unordered_map<std::string, std::filesystem::path> read_under_;
  // Folders renamed here whose waiting jobs below follow them: (old path, new path), in walk order.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> followed_folders_;
  // The paths of the jobs still to run, as the folders followed so far moved them.
  std::vector<std::string> job_paths_;
  bool job_paths_read_ = false;
  bool ids_read_ = false;
  std::unordered_map<uint64_t, std::string> retired_;
  // Items found by their inode away from their stored path.
  std::unordered_set<uint32_t> moved_here_;
  struct SetAside {
    FolderHandle handle;
    std::filesystem::path full;
    std::string relative, key;
    uint32_t index;
    WalkParent parent;
    std::optional<std::string> name;
  };
  std::vector<SetAside> set_aside_;
  std::unordered_set<uint64_t> retired_seen_;
  // Items whose path held another file, kept as a conflicted copy by this walk.
  std::unordered_set<uint32_t> given_;
  // Where each replacing upload since the last pull was sent from, by the item it replaced.
  std::unordered_map<std::string, std::string> replaced_from_;
  std::unordered_set<std::string> waiting_paths_, waiting_items_, listed_;
  // Waiting paths whose only jobs are new files' sends.
  std::unordered_set<std::string> only_file_sends_;
  // Items that wait on renames alone, and the path the last of their renames puts each waiting item.
  std::unordered_set<std::string> renamed_only_;
  std::unordered_map<std::string, std::string> renamed_to_;
  // Paths whose waiting jobs are all items' own, with those items.
  std::unordered_map<std::string, std::vector<std::string>> item_jobs_at_;
  std::vector<std::string> replaced_at_;  // of those, the paths where an entry of the other kind went up
  bool relay_known_ = false;
  bool unagreed_files_ = false;  // a stored file nothing agreed on yet: contents may be read ahead
  std::vector<std::string> refused_;  // entries never sent, as the status names them
  // The digest of each file sent from here since the last pull (new, or replacing an item), by path.
  std::unordered_map<std::string, std::string> sent_digests_;
  bool sent_read_ = false;
  // Entries moved here only along with their folder, where the pull is to find them: (id, path).
  std::vector<std::pair<std::string, std::string>> unfollowed_places_;
  // Where entries stand that a listing stored before a stop moved there, by item.
  std::unordered_map<std::string, std::string> unfollowed_paths_;
  bool unfollowed_paths_read_ = false;
  // Versions entries nothing agreed on yet were shown with before a listing a stop left unfollowed.
  std::unordered_map<std::string, std::string> unfollowed_etags_;
  bool unfollowed_etags_read_ = false;
};

}  // namespace

Result<KnownPathSet> build_known_path_set(const CoreDatabase& database, const std::filesystem::path& root) {
  auto items = VEL_TRY(list_local_items(database, root));
  KnownPathSet known;
  known.reserve(items.size());
  for (const auto& item : items) known.insert(item.relative_path);
  return known;
}

bool has_relative_form(std::string_view name) { return name.find('\\') == std::string_view::npos; }

Status scan_local_changes(const DesktopCore& core) { return scan_local_changes(core, ScanWalkHooks{}); }

Status scan_local_changes(const DesktopCore& core, const ScanWalkHooks& hooks) {
  Scan scan(core, local_drive_root(core), hooks);
  return scan.run();
}

}  // namespace velmora::core
