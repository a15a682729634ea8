// One cycle's steps and its two writes of the core state.
#include "drive/sync/sync_cycle.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "drive/service_client/drive_session_registration.h"
#include "core/src/backend/sync_time_limits.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/sync/freed_memory.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"

namespace velmora::core {

namespace {

// Serialises whole cycles (and so their pushes): one queued job is never pushed by two cycles at once.
// It guards no data, so holding it across the cycle's requests blocks only the next cycle.
std::mutex& cycle_lock() {
  static std::mutex lock;
  return lock;
}

// A mount lost under the cycle leaves its bare mount point at the drive folder's paths: nothing read
// there is the drive's, so the cycle ends as a scan over it does, before anything more is sent.
Status refuse_lost_drive_folder(const DesktopCore& core) {
  if (drive_folder_lost(core)) return Error(kDriveFolderUnprovenText);
  return {};
}

bool names_vanished_item(const DesktopCore& core, const MutationJob& job) {
  if (job.type == MutationType::Upload || job.type == MutationType::CreateFolder) {
    // Its file or folder is gone, or an entry of the other kind took its place: the scan sends whatever
    // is there now. Read after the mount went, the bare folder tells nothing gone.
    std::error_code unknown;
    const auto type = std::filesystem::symlink_status(job.local_path, unknown).type();
    const auto other_kind = job.type == MutationType::Upload ? std::filesystem::file_type::directory
                                                            : std::filesystem::file_type::regular;
    return (type == std::filesystem::file_type::not_found || type == other_kind) && !drive_folder_lost(core);
  }
  if (!job.item_id) return true;
  auto item = read_item(core.database, local_drive_root(core), *job.item_id);
  // A rename undone here before it was sent has nothing left to send either.
  return (item.ok() && !*item) || rename_undone_here(core, job);
}

// The paths the store holds now for the jobs of a pass, where a push moved them.
Status follow_moved_jobs(const DesktopCore& core, std::vector<MutationJob>& jobs) {
  std::unordered_map<std::string, std::string> paths;
  for (auto& now : VEL_TRY(list_pending_mutations(core.database))) paths.emplace(now.id, std::move(now.local_path));
  for (auto& job : jobs)
    if (auto found = paths.find(job.id); found != paths.end()) job.local_path = found->second;
  return {};
}

// The first failure of a job still waiting after the cycle, for the status.
std::optional<std::string> waiting_job_failure(const DesktopCore& core) {
  auto jobs = list_pending_mutations(core.database);
  if (!jobs) return jobs.error().message();
  // The entries the service refused are counted and named with the first failure, as unfetched files are.
  constexpr size_t kNamed = 3;
  const std::optional<std::string>* first = nullptr;
  std::vector<std::string> names;
  const auto root = local_drive_root(core);
  for (const auto& job : *jobs) {
    if (!job.error_message) continue;
    if (!first) first = &job.error_message;
    std::string shown = std::filesystem::path(job.local_path).lexically_relative(root).generic_string();
    if (shown.empty() || shown.starts_with("..")) shown = job.remote_name.value_or(job.local_path);
    if (std::find(names.begin(), names.end(), shown) == names.end()) names.push_back(std::move(shown));
  }
  if (first) {
    std::string named;
    for (size_t i = 0; i < names.size() && i < kNamed; ++i) named += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > kNamed) named += ", ...";
    return "Kossam could not send " + std::to_string(names.size()) + " changes: " + named + ". " + **first;
  }
  // A file changed here while it was sent is sent again by the next cycle.
  auto changed = has_unsent_local_change(core.database);
  if (!changed) return changed.error().message();
  if (!jobs->empty() || *changed) return std::string("Kossam changes are waiting to be sent.");
  return std::nullopt;
}

// The entries here the scan never sends, named after the count, so "up to date" never hides them.
std::string not_synced_note(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 5;
  if (names.empty()) return {};
  std::string note = names.size() == 1 ? std::string(" 1 name is not synced: ")
                                        : " " + std::to_string(names.size()) + " names are not synced: ";
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) note += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) note += " and " + std::to_string(names.size() - kNamed) + " more";
  return note + ".";
}


// The status for files that could not be fetched, counted and named, with the reason when it is known.
std::string unfetched_text(const std::vector<ItemPath>& paths, const std::string& problem) {
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    std::string shown = paths[i].second;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    names += (i == 0 ? "" : ", ") + shown;
  }
  if (paths.size() > kNamed) names += ", ...";
  return "Kossam could not fetch " + std::to_string(paths.size()) + " files: " + names + "." +
         (problem.empty() ? "" : " " + problem);
}

// The files that could not be fetched (a full disk, say), counted and named for the status: nothing is
// up to date while one of them is missing here.
// `failed` are files whose fetch failed just now: counted even where their mark could not be stored (the
// store on the same full disk).
std::optional<std::string> unfetched_files(const DesktopCore& core, const std::vector<ItemPath>& failed = {}) {
  auto paths = list_unfetched_file_paths(core.database);
  if (!paths) paths = std::vector<ItemPath>{};
  size_t first = 0;
  for (const auto& file : failed)
    if (std::none_of(paths->begin(), paths->end(), [&](const ItemPath& p) { return p.first == file.first; }))
      paths->insert(paths->begin() + static_cast<std::ptrdiff_t>(first++), file);
  if (paths->empty()) return std::nullopt;
  return unfetched_text(*paths, core.with_state([](const CoreState& s) { return s.fetch_problem; }));
}

// The reason of a failed fetch in words the user can act on; empty for the rest.
std::string fetch_problem_text(const Error& why) {
  const std::string text = why.full();
  if (text.find("(os error 28)") != std::string::npos || text.find("No space left on device") != std::string::npos)
    return "The disk is full: free some space on this computer, then open them again.";
  if (text.find("(os error 122)") != std::string::npos || text.find("Disk quota exceeded") != std::string::npos)
    return "Your disk quota is used up: free some space on this computer, then open them again.";
  return {};
}

// Whether the item's entry stands again where the store looks for it here, in the folder the sync
// reads: its stored path, or the path a listing the pull has not followed yet left it at.
bool back_here(const FolderHandle& root, const std::string& path) {
  auto place = open_local_item_place(root, path);
  return place.ok() && *place && (*place)->parent.exists((*place)->name);
}

// The files the waiting deletions take from the drive: each file deleted, and every file below a
// folder deleted. While the user is asked, a deletion whose entry the user put back is dropped; a file
// the user wrote in its place instead is the item edited, which goes up as its edit in this cycle.
Result<uint32_t> files_deleted_by(const DesktopCore& core, std::vector<MutationJob>& jobs, bool asked) {
  std::unordered_map<std::string, const MutationJob*> deleted;  // item id -> its deletion
  for (const auto& job : jobs)
    if (job.type == MutationType::Delete && job.item_id) deleted.emplace(*job.item_id, &job);
  if (deleted.empty()) return 0u;
  const auto items = VEL_TRY(list_local_items(core.database, local_drive_root(core)));
  if (asked) {
    const FolderHandle root = VEL_TRY(open_local_drive_folder(core));
    std::unordered_set<std::string> dropped, edited;  // job ids; item ids
    std::unordered_map<std::string, std::string> unfollowed;
    for (auto& [id, path] : VEL_TRY(list_unfollowed_paths(core.database))) unfollowed.emplace(std::move(id), std::move(path));
    for (const auto& item : items) {
      auto job = deleted.find(item.id);
      if (job == deleted.end()) continue;
      const auto stood = unfollowed.find(item.id);
      if (!back_here(root, stood == unfollowed.end() ? item.relative_path : stood->second)) continue;
      const bool edit = VEL_TRY(deletion_became_edit(core, *job->second));
      VEL_CHECK(close_mutation(core.database, job->second->id,
                               edit ? "Kossam file edited here" : "Kossam file restored here"));
      if (edit) edited.insert(item.id);
      dropped.insert(job->second->id);
      deleted.erase(job);
    }
    std::erase_if(jobs, [&](const MutationJob& job) { return dropped.contains(job.id); });
    // The edits queued for them join this cycle; nothing else queued since the list was read does, so
    // no deletion reported meanwhile escapes the count.
    if (!edited.empty()) {
      std::unordered_set<std::string> listed;
      for (const auto& job : jobs) listed.insert(job.id);
      for (auto& job : VEL_TRY(list_pending_mutations(core.database)))
        if (job.type == MutationType::Upload && job.item_id && edited.contains(*job.item_id) && !listed.contains(job.id))
          jobs.push_back(std::move(job));
    }
  }
  std::vector<std::string> folders;
  for (const auto& item : items)
    if (item.is_folder && deleted.contains(item.id)) folders.push_back(unicode_lower(item.relative_path));
  uint32_t count = 0;
  for (const auto& item : items) {
    if (item.is_folder) continue;
    bool gone = deleted.contains(item.id);
    if (!gone && !folders.empty()) {
      const std::string key = unicode_lower(item.relative_path);
      for (const auto& folder : folders) gone = gone || is_top_folder_key(key, folder);
    }
    count += gone;
  }
  return count;
}

// Whether this cycle holds back the waiting deletions: more than kDeletionsSentUnasked files and more
// than half of them all, not confirmed by the user. Held, they stay queued, so nothing shows the files
// again meanwhile, and the drive keeps them.
Result<bool> hold_deletions(const DesktopCore& core, std::vector<MutationJob>& jobs) {
  const bool asked = core.with_state([](const CoreState& s) { return s.deletions_to_confirm != 0; });
  const uint64_t deleted = VEL_TRY(files_deleted_by(core, jobs, asked));
  const uint64_t files = deleted > kDeletionsSentUnasked ? VEL_TRY(count_files(core.database)) : 0;
  const bool many = deleted > kDeletionsSentUnasked && deleted * 2 > files;
  return core.with_state([&](CoreState& s) {
    if (!many || deleted <= s.deletions_confirmed) {
      s.deletions_to_confirm = 0;
      s.deletions_confirmed = 0;
      return false;
    }
    s.deletions_to_confirm = static_cast<uint32_t>(deleted);
    return true;
  });
}

// Uploads done in a row whose done marks are written in one commit.
constexpr size_t kDoneMarksAtOnce = 256;

Result<PullSummary> run_cycle_steps(const DesktopCore& core) {
  VEL_CHECK(scan_local_changes(core));
  {
    const DriveSession session = VEL_TRY(ensure_drive_session(core));
    auto jobs = VEL_TRY(list_pending_mutations(core.database));
    const bool held = VEL_TRY(hold_deletions(core, jobs));
    bool moved_on = false;
    // Jobs that failed before a later job of the pass sent a file or folder are tried once more: one
    // queued before what it waits for (its folder made again here after the service deleted it, or
    // the entry that took a deleted item's place) goes through now.
    std::unordered_set<std::string> failed;
    bool sent_since = false;
    PushListings listings;
    // Uploads done whose done marks wait to be written together. An upload marks itself running as it
    // records what it sends, so a stop before the marks are written repeats it, and the repeat finds
    // its bytes there and sends nothing twice.
    struct DoneUploads {
      const CoreDatabase& database;
      std::vector<std::string> ids;
      Status write() {
        Status written = mark_mutations_done(database, ids);
        ids.clear();
        return written;
      }
      ~DoneUploads() { (void)write(); }  // a cycle that fails part-way still records what it sent
    } done{core.database, {}};
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& job : jobs) {
        if (pass == 1 && !failed.contains(job.id)) continue;
        if (held && job.type == MutationType::Delete) continue;
        // Stopped between two jobs: what was sent so far is recorded as done (below, on the way out),
        // the rest waits in the queue for the next cycle.
        VEL_CHECK(sync_stop_status());
        VEL_CHECK(refuse_lost_drive_folder(core));
        // Another kind of job reads and changes what the queue says: it sees every upload done so far.
        if (job.type != MutationType::Upload || done.ids.size() >= kDoneMarksAtOnce) VEL_CHECK(done.write());
        if (job.type != MutationType::Upload) VEL_CHECK(mark_mutation_running(core.database, job.id));
        auto pushed = push_mutation(core, session, job, &listings);
        // A job cut off by the stop is no failure of its own: the next cycle sends it again.
        if (!pushed) VEL_CHECK(sync_stop_status());
        // Nor one that read the bare folder of a mount lost meanwhile: tried again once it is back, with
        // whatever it sent before kept.
        if (!pushed) VEL_CHECK(refuse_lost_drive_folder(core));
        if (pushed && job.type == MutationType::Upload) {
          done.ids.push_back(job.id);
          sent_since = sent_since || !failed.empty();
        } else if (pushed) {
          VEL_CHECK(mark_mutation_done(core.database, job.id));
          // A folder kept aside under a conflicted name took the jobs waiting below it along; a renamed
          // entry kept aside so took the item's jobs queued after it.
          std::error_code unknown;
          const auto now_here = std::filesystem::symlink_status(job.local_path, unknown).type();
          if ((job.type == MutationType::CreateFolder && now_here != std::filesystem::file_type::directory) ||
              (job.type == MutationType::Rename && now_here == std::filesystem::file_type::not_found))
            VEL_CHECK(follow_moved_jobs(core, jobs));
          sent_since = sent_since || (job.type != MutationType::Rename && job.type != MutationType::Delete && !failed.empty());
        } else if (names_vanished_item(core, job)) {
          // A rename or deletion of an item the store no longer holds, a rename undone here, or an upload
          // of a file that is gone, can never be sent; the job leaves the queue with its failure kept.
          VEL_CHECK(close_mutation(core.database, job.id, pushed.error().message()));
          moved_on = moved_on || (job.type == MutationType::Upload && job.item_id);
        } else {
          VEL_CHECK(mark_mutation_failed(core.database, job.id, pushed.error().message()));
          failed.insert(job.id);
        }
      }
      VEL_CHECK(done.write());
      if (pass == 1 || !sent_since) break;
      // Read again: a job tried once keeps what it sent and its failure for the next try.
      jobs = VEL_TRY(list_pending_mutations(core.database));
    }
    // A move whose file moved on before it was sent: the scan queues where it went now, so the item
    // waits for that and nothing shows it again where it was. Sent in the next cycle.
    if (moved_on) VEL_CHECK(scan_local_changes(core));
  }
  // The pull over a lost mount's bare folder would take what it sent for gone here.
  VEL_CHECK(refuse_lost_drive_folder(core));
  auto pulled = pull_remote_tree(core);
  // The user's bytes a download gave way to are queued now, not left for a change here to wake a
  // cycle: written beside the mount, the copy tells nobody it is there.
  if (pulled && pulled->kept_aside) VEL_CHECK(scan_local_changes(core));
  return pulled;
}

}  // namespace

Status run_sync_cycle(const DesktopCore& core) {
  // Taken before the wait for a running cycle: a quit or a sign-out meanwhile stops this one too.
  const ScopedSyncStop stoppable(drive_stop(core));
  std::lock_guard serial(cycle_lock());
  VEL_CHECK(sync_stop_status());
  VEL_TRY(ensure_local_drive_folder(core));
  core.with_state([](CoreState& s) {
    s.sync_state = SyncState::Syncing;
    s.active_jobs = 1;
    s.message = "Checking Kossam session.";
  });
  Result<PullSummary> pulled = run_cycle_steps(core);
  // A job the stop or a lost mount cut off stays marked running: it waits again for the next cycle, as
  // after a start.
  if (sync_stopped() || drive_folder_lost(core)) (void)requeue_running_mutations(core.database);
  give_back_freed_memory();
  Status outcome = pulled ? ok_status() : Status(pulled.error());
  // "Up to date" only when nothing waits to be sent or to be confirmed, and every listed file is here.
  const uint32_t held = core.with_state([](const CoreState& s) { return s.deletions_to_confirm; });
  std::optional<std::string> waiting =
      !outcome ? std::nullopt : held ? std::optional(deletions_question(held)) : waiting_job_failure(core);
  // Files that could not be fetched are named; a count alone where none of them is marked. Those whose
  // fetch failed while the cycle ran count too, marked in the store or not.
  if (outcome && !waiting)
    waiting = unfetched_files(core, core.with_state([](const CoreState& s) { return s.fetches_failed_in_cycle; }));
  const bool none_unfetched = outcome && !waiting;
  if (outcome && !waiting && pulled->files_not_here > 0)
    waiting = "Kossam is not up to date: " + std::to_string(pulled->files_not_here) + " files could not be downloaded.";
  core.with_state([&](CoreState& s) {
    s.active_jobs = 0;
    // One told since they were read above counts as well; from here on a failed fetch sets the status.
    const auto told = std::exchange(s.fetches_failed_in_cycle, {});
    if (none_unfetched && !told.empty()) waiting = unfetched_text(told, s.fetch_problem);
    else if (none_unfetched) s.fetch_problem.clear();
    if (!outcome) {
      s.sync_state = SyncState::Error;
      if (!s.stored_login && s.auth_state == AuthState::SessionExpired) {
        // The backend refused the login during this cycle: keep saying so.
      } else if (!s.stored_login) {
        s.auth_state = AuthState::MissingLogin;
        s.message = "Sign in to sync Kossam.";
      } else {
        s.auth_state = AuthState::RegisteringDevice;
        s.message = outcome.error().message();
      }
    } else if (waiting) {
      s.sync_state = SyncState::Error;
      s.auth_state = AuthState::SessionValid;
      s.message = *waiting;
    } else {
      uint32_t count = count_files(core.database).value_or(0);
      s.sync_state = SyncState::Idle;
      s.auth_state = AuthState::SessionValid;
      s.message = "Kossam is up to date (" + std::to_string(count) + " files)." + not_synced_note(s.names_not_synced);
    }
  });
  return outcome;
}

void report_unfetched_file(const DesktopCore& core, const Error& why, const std::string& item_id) {
  const std::string problem = fetch_problem_text(why);
  core.with_state([&](CoreState& s) { s.fetch_problem = problem; });
  std::optional<ItemPath> failed;
  if (auto item = read_item(core.database, local_drive_root(core), item_id); item.ok() && *item && !(*item)->is_folder)
    failed = ItemPath{item_id, (*item)->relative_path};
  auto message = unfetched_files(core, failed ? std::vector{*failed} : std::vector<ItemPath>{});
  if (!message) return;
  core.with_state([&](CoreState& s) {
    // The cycle under way says it at its end, with what its own reads found.
    if (s.sync_state == SyncState::Syncing) {
      if (failed) s.fetches_failed_in_cycle.push_back(*failed);
      return;
    }
    s.sync_state = SyncState::Error;
    s.message = *message;
  });
}

std::string deletions_question(uint32_t count) {
  return "Kossam found " + std::to_string(count) +
         " files deleted here. Confirm to delete them on the drive too, or restore them.";
}

bool confirm_held_deletions(const DesktopCore& core) {
  return core.with_state([](CoreState& s) {
    s.deletions_confirmed = s.deletions_to_confirm;
    return s.deletions_to_confirm != 0;
  });
}

Status run_sync_cycle(const DesktopCore& core, PlaceholderRefreshPort& placeholders, bool* completed) {
  Status cycle = run_sync_cycle(core);
  if (completed) *completed = cycle.ok();
  // A folder that is not the drive folder (a mount gone) still gets the refresh, which mounts again;
  // the cycle's failure stays the outcome.
  if (!cycle && cycle.error().message() != kDriveFolderUnprovenText) return cycle;
  VEL_CHECK(placeholders.refresh_placeholders());
  give_back_freed_memory();
  return cycle;
}

}  // namespace velmora::core
