// The push of one job: field checks first, then the drive calls in order. An upload's file is opened
// once through the open drive folder; its bytes are hashed and sent in pieces from that descriptor.
#include "drive/sync/mutation_push.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/percent_encoding.h"
#include "base/utf8.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/sync/drive_requests.h"
#include "drive/sync/local_reconcile.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_decision.h"
#include "drive/sync/upload_file.h"

namespace velmora::core {

namespace {

using ordered_json = nlohmann::ordered_json;

// Where the upload's file lies, reached from the drive root through open folders; none when it need
// not be sent (an ignored name). A path outside the root or through a link is refused.
Result<std::optional<UploadPlace>> upload_place(const DesktopCore& core, const std::filesystem::path& path,
                                                const char* read_failure) {
  auto root = open_local_drive_folder(core);
  if (!root) return std::move(root).error().context(read_failure);
  // The job names the drive folder; a mount's entries are reached in its content folder.
  auto place = open_upload_place(*root, local_drive_root(core), path);
  if (!place) return std::move(place).error().context(read_failure);
  if (!*place) return Error("unsafe Kossam upload path " + to_lossy_utf8(path.string()));
  if (is_ignored_local_name((*place)->parent.entry_path((*place)->name))) return std::optional<UploadPlace>();
  return place;
}

std::optional<std::string> upload_file_name(const MutationJob& job, const std::filesystem::path& path) {
  if (job.remote_name) return job.remote_name;
  std::string last = path.filename().string();
  if (last.empty() || !is_valid_utf8(last)) return std::nullopt;
  return last;
}

// The job's parent folder on the service. A job queued inside a folder that was new here carries none:
// the folder's id comes from the store, where its creation's reply put it. A file below the root is
// never sent without its folder.
Result<std::optional<std::string>> job_parent_id(const DesktopCore& core, const MutationJob& job) {
  const auto root = local_drive_root(core);
  // A folder the job was queued for that the service let go since (the pull dropped it): the folder
  // now at the job's place stands for it, else the job would wait on a folder that will never be.
  if (job.remote_parent_id && VEL_TRY(read_item(core.database, root, *job.remote_parent_id))) return job.remote_parent_id;
  auto below = components_below_root(std::filesystem::path(job.local_path), root);
  if (!below || below->size() <= 1) return job.remote_parent_id;
  std::string relative;
  for (size_t i = 0; i + 1 < below->size(); ++i) relative += (relative.empty() ? "" : "\\") + (*below)[i];
  // The folder here names the folder it stands for: a folder made at the path of one renamed or moved
  // here, whose change has not reached the store yet, is not that one.
  std::optional<LocalItemPlace> here;
  if (auto drive = open_local_drive_folder(core)) {
    if (auto place = open_local_item_place(*drive, relative); place && *place) here = std::move(**place);
  }
  if (here) {
    if (auto marked = read_local_identity(here->parent, here->name)) {
      auto item = VEL_TRY(read_item(core.database, root, *marked));
      if (item && item->is_folder) return std::optional<std::string>(item->id);
    }
  }
  auto parent = VEL_TRY(read_item_by_path(core.database, root, relative));
  if (!parent || !parent->is_folder || (here && is_another_folder(here->parent, here->name, parent->id, parent->local_inode))) {
    if (job.remote_parent_id) return job.remote_parent_id;
    return Error("the folder of this Kossam upload is not on the drive yet");
  }
  return std::optional<std::string>(parent->id);
}

Result<LocalItem> stored_item(const DesktopCore& core, const std::string& id, const char* missing) {
  auto item = VEL_TRY(local_item_path(core, id));
  if (!item) return Error(missing);
  return std::move(*item);
}

// Whether an entry the service holds under `name` in `parent` there stays there: one no entry here ever
// stood for (made there since the last pull, or listed by one that could not put it here; one shown
// here whose deletion waits did stand here), one that still stands elsewhere here (renamed or moved
// there onto this name since the last pull, and not deleted here), or the item an entry of the other
// kind replaced here, changed there since the version here (its deletion is not sent then: the change
// beats it). The item replaced here otherwise stays only until the new entry was sent.
Result<bool> stays_there(const DesktopCore& core, const std::string& id, const std::optional<std::string>& parent,
                         const std::string& name, const std::function<Result<bool>(const LocalItem&)>& changed) {
  const auto item = VEL_TRY(read_item(core.database, local_drive_root(core), id));
  if (!item || item->local_inode == kEntryGiven.inode) return true;
  if (!item->has_agreed_state() || item->parent_id.value_or("") != parent.value_or("") || item->name != name) {
    const auto jobs = VEL_TRY(list_pending_mutations(core.database));
    const bool deleted_here = std::any_of(jobs.begin(), jobs.end(), [&](const MutationJob& job) {
      return job.type == MutationType::Delete && job.item_id == id;
    });
    if (!deleted_here) return true;
  }
  return changed(*item);
}
bool changed_since_agreed(const KossamFile& listed, const LocalItem& item);
Result<bool> holds_newer(const DesktopCore& core, const DriveTree& tree, const LocalItem& folder);

// The job, and the jobs waiting below its entry, follow the entry to the name it took here.
Status follow_new_name_here(const DesktopCore& core, const MutationJob& job, UploadPlace& here, const std::string& name) {
  const std::filesystem::path from(job.local_path);
  const std::filesystem::path to = from.parent_path() / name;
  VEL_CHECK(set_mutation_local_path(core.database, job.id, to_lossy_utf8(to.string()), name));
  VEL_CHECK(move_waiting_mutations_below(core.database, from, to));
  here.name = name;
  here.path = here.parent.entry_path(name);
  return {};
}

// A new entry here that meets one of the other kind under its name there takes a conflicted name free
// on both sides, here first, with the job and the jobs waiting below it, so a stop before it was sent
// sends it under that name. The service's entry keeps the name and the pull brings it here.
// `there_first` moves what an earlier try already sent under the name aside there before the entry
// moves here: a stop between the two leaves the entry under its name, and the next try sees it sent.
Result<std::string> keep_new_entry_aside(const DesktopCore& core, const MutationJob& job, UploadPlace& here,
                                         const std::function<bool(const std::string&)>& taken_there,
                                         const std::function<Status(const std::string&)>& there_first = {}) {
  std::string name;
  if (there_first) {
    name = conflict_copy_name(here.name, [&](const std::string& c) { return here.parent.exists(c) || taken_there(c); });
    VEL_CHECK(there_first(name));
    VEL_CHECK(here.parent.rename_to(here.name, here.parent, name).context("keep Kossam conflicted copy"));
    clear_local_identity(here.parent, name);
  } else {
    name = VEL_TRY(keep_conflicted_copy(here.parent, here.name, here.name, taken_there));
  }
  VEL_CHECK(follow_new_name_here(core, job, here, name));
  return name;
}

// Stores a folder the service now holds, so what the queue sends into it next finds its id. The folder
// here (when still there) becomes that item at once, so its rename, move or removal before the next
// scan is sent too.
Status store_created_folder(const DesktopCore& core, const KossamFolder& folder,
                            const std::optional<UploadPlace>& here, const std::string& job_path = {}) {
  if (folder.id.empty() || !is_safe_drive_name(folder.display_name)) return {};
  const bool new_item = here && !VEL_TRY(read_item(core.database, local_drive_root(core), folder.id));
  VEL_CHECK(upsert_folder_item(core.database, std::span(&folder, 1)));
  if (new_item) {
    // Stored where it stands. The item it replaced here keeps its name in the store until the pull lets
    // it go, so the derived path may be numbered meanwhile: the entry stays where it is, and a stop
    // before that pull never shows the folder again under the numbered name.
    const std::string stands_at =
        stored_path_below(local_drive_root(core), std::filesystem::path(job_path).parent_path() / here->name);
    VEL_CHECK(place_new_item(core.database, folder.id, stands_at));
    VEL_CHECK(rebuild_relative_paths(core.database, PathChange::FolderToFollow));
  } else {
    VEL_CHECK(rebuild_relative_paths(core.database));
  }
  if (!here) return {};
  if (auto stamp = read_local_stamp(here->parent, here->name)) {
    VEL_CHECK(record_agreed_state(core.database, folder.id, "", 0, *stamp));
    mark_local_identity(here->parent, here->name, folder.id);
  }
  return {};
}

// Whether the service lists nothing in the folder `id`.
Result<bool> holds_nothing_there(const DesktopCore& core, const DriveSession& session, const std::string& id) {
  for (const auto& folder : VEL_TRY(list_drive_folders(core, session, id)))
    if (folder.parent_folder_id == id) return false;
  for (const auto& file : VEL_TRY(list_drive_files(core, session, id)))
    if (file.folder_id == id) return false;
  return true;
}

// A folder removed here while its creation was on its way: the one the reply names is this program's
// own, so it goes there as the removal here it is, and never comes back as one made there. Not
// deleted now (the service unreachable), it is stored and its deletion waits in the queue.
Status withdraw_created_folder(const DesktopCore& core, const DriveSession& session, const KossamFolder& folder,
                               const MutationJob& job) {
  if (folder.id.empty()) return {};
  static constexpr DriveCallTexts kTexts{"delete Kossam folder", "Kossam folder delete returned an error", nullptr};
  if (send_drive_call(core, session, "DELETE", "/desktop/user/folders/" + percent_encode_query_value(folder.id),
                      std::nullopt, kTexts))
    return {};
  if (!is_safe_drive_name(folder.display_name)) return {};  // never stored, so nothing could send its deletion
  VEL_CHECK(store_created_folder(core, folder, std::nullopt));
  VEL_TRY(enqueue_mutation(core.database, MutationType::Delete, folder.id, std::filesystem::path(job.local_path),
                           std::nullopt, std::nullopt, "{}"));
  return {};
}

// Whether a stored folder whose only waiting jobs are its deletion keeps its place there all the same:
// what it holds there changed since (see push_delete), so its deletion is never sent and the name stays
// its own.
Result<bool> stays_despite_deletion(const DesktopCore& core, const DriveSession& session, const KossamFolder& listed,
                                    const LocalItem& stored) {
  for (const auto& job : VEL_TRY(list_pending_mutations(core.database)))
    if (job.item_id == stored.id && job.type != MutationType::Delete) return false;
  const auto tree = VEL_TRY(list_drive_tree(core, session));
  const ServiceChange there = service_change(&listed, stored, VEL_TRY(holds_newer(core, tree, stored)));
  return decide(LocalChange::Deleted, there) == SyncAction::RestoreServiceVersion;
}

// Whether a stored entry under `name` in `here` moved here only along with its folder: its stored name,
// and the folder holding it is its stored folder, moved (its inode, and born before that folder was
// agreed on: a folder made since may have taken the number of the stored one, removed). One moved on
// its own, or renamed here, changed place here itself.
Result<bool> moved_only_with_its_folder(const DesktopCore& core, const LocalItem& item, const UploadPlace& here,
                                        const std::string& name) {
  if (!item.parent_id || item.name != name) return false;
  const auto was_in = VEL_TRY(read_item(core.database, local_drive_root(core), *item.parent_id));
  struct stat holder {};
  return was_in && was_in->has_agreed_state() && ::fstat(here.parent.fd(), &holder) == 0 &&
         static_cast<uint64_t>(holder.st_ino) == was_in->local_inode &&
         !born_since_agreed(here.parent, ".", was_in->local_ctime_ns);
}

// A stored folder that moved here only along with its folder, moved into another one, is made anew
// there. Renamed there meanwhile and not here, it takes the service's name on both sides, so the move
// here and the rename there both stand; a name already taken here leaves it as it is.
Result<std::string> name_given_there(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                                     UploadPlace& here, const std::optional<std::string>& parent) {
  const std::string name = *job.remote_name;
  const auto marked = read_local_identity(here.parent, here.name);
  if (!marked) return name;
  const auto item = VEL_TRY(read_item(core.database, local_drive_root(core), *marked));
  if (!item || !item->is_folder || !item->has_agreed_state() || !item->parent_id || item->name != name ||
      item->parent_id == parent || is_another_folder(here.parent, here.name, item->id, item->local_inode))
    return name;
  // One moved here on its own keeps the name it has here, as a change here to an item the service
  // renamed does.
  if (!VEL_TRY(moved_only_with_its_folder(core, *item, here, name))) return name;
  for (const auto& folder : VEL_TRY(list_drive_folders(core, session, item->parent_id))) {
    if (folder.id != item->id) continue;
    const std::string& renamed = folder.display_name;
    if (folder.parent_folder_id != item->parent_id || renamed == name || !is_safe_drive_name(renamed) ||
        here.parent.exists(renamed))
      return name;
    VEL_CHECK(here.parent.rename_to(here.name, here.parent, renamed).context("rename local Kossam folder"));
    VEL_CHECK(follow_new_name_here(core, job, here, renamed));
    return renamed;
  }
  return name;
}

Status push_create_folder(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  if (!job.remote_name) return Error("folder create mutation is missing a name");
  const auto parent = VEL_TRY(job_parent_id(core, job));
  auto place = upload_place(core, job.local_path, "read local Kossam folder");
  std::optional<UploadPlace> here;
  // A file that took the folder's place here is no folder to make: the scan sends it once this job is done.
  struct stat st {};
  if (place && *place && (**place).parent.stat_entry((**place).name, st) && S_ISDIR(st.st_mode) &&
      read_local_stamp((**place).parent, (**place).name))
    here = std::move(**place);
  // Made before a stop: the folder here carries the identity its creation's reply gave it, and the
  // store still has it under this name in this parent (the service may have moved it since; the pull
  // shows that).
  if (here) {
    if (auto marked = read_local_identity(here->parent, here->name)) {
      auto item = VEL_TRY(read_item(core.database, local_drive_root(core), *marked));
      if (item && item->is_folder && item->parent_id == parent && item->name == *job.remote_name) return {};
    }
  }
  const std::string wanted = here ? VEL_TRY(name_given_there(core, session, job, *here, parent)) : *job.remote_name;
  // A folder of that name there is it: one made there meanwhile, or this job's own when it was tried
  // before (or running at a stop).
  auto listed = VEL_TRY(list_drive_folders(core, session, parent));
  // Gone here while a mount lost since shows its bare folder: nothing there is taken for gone here. The
  // cycle ends, and the next one finds the folder.
  if (!here && drive_folder_lost(core)) return Error(kDriveFolderUnprovenText);
  // Gone here, a folder of the name there is this job's own only when an earlier try made it: the one its
  // reply named, or, that reply lost to a stop once it asked, one the store never held. Any other was made
  // there since (or is a stored one that stands elsewhere here), and the pull brings it as the service's.
  const auto made_before = sent_payload_id(job.payload_json);
  const auto payload = nlohmann::json::parse(job.payload_json, nullptr, false);
  const bool asked_before = made_before || (payload.is_object() && payload.contains("asked"));
  for (const auto& folder : listed) {
    if (folder.display_name != wanted || folder.parent_folder_id != parent) continue;
    if (!here) {
      const bool stored = VEL_TRY(read_item(core.database, local_drive_root(core), folder.id)).has_value();
      if (made_before ? folder.id != *made_before : !asked_before || stored) continue;
      // Never stored, it goes as one removed here while its reply was on its way, unless the service's
      // user put something in it since: that change beats the removal, and the pull brings it.
      if (!stored) {
        if (!VEL_TRY(holds_nothing_there(core, session, folder.id))) continue;
        return withdraw_created_folder(core, session, folder, job);
      }
    }
    // Not a stored folder renamed or moved here whose change is not sent yet: it stands elsewhere.
    // Nor one the store still has elsewhere (tried before a stop, this folder took its mark then).
    if (here) {
      auto stored = VEL_TRY(read_item(core.database, local_drive_root(core), folder.id));
      // Shown here and nothing agreed on it yet: the folder here is it only with its mark.
      const bool unmarked_shown =
          stored && !stored->has_agreed_state() && read_local_identity(here->parent, here->name) != stored->id;
      if (stored && (is_another_folder(here->parent, here->name, stored->id, stored->local_inode) ||
                     (stored->has_agreed_state() && (stored->name != wanted || stored->parent_id != parent)) ||
                     unmarked_shown)) {
        const auto waiting = VEL_TRY(list_waiting_job_keys(core.database));
        if (std::find(waiting.item_ids.begin(), waiting.item_ids.end(), folder.id) != waiting.item_ids.end() &&
            !VEL_TRY(stays_despite_deletion(core, session, folder, *stored)))
          continue;
        // Nothing here took it elsewhere: made on both sides, the folder here is it.
        if (unmarked_shown) return store_created_folder(core, folder, here, job.local_path);
        // Renamed or moved there onto this name: the folder here is it as well. It takes the mark, and
        // the pull brings what the agreed one holds in.
        mark_local_identity(here->parent, here->name, folder.id);
        return {};
      }
    }
    return store_created_folder(core, folder, here, job.local_path);
  }
  if (!here) return {};
  std::string name = wanted;
  const auto files = VEL_TRY(list_drive_files(core, session, parent));
  bool file_stays = false;
  for (const auto& file : files) {
    if (file.display_name != name) continue;
    file_stays = file_stays || VEL_TRY(stays_there(core, file.id, parent, name, [&](const LocalItem& item) -> Result<bool> {
                   return changed_since_agreed(file, item);
                 }));
  }
  if (file_stays) {
    const auto taken_there = [&](const std::string& c) {
      return std::any_of(files.begin(), files.end(), [&](const KossamFile& f) { return f.display_name == c; }) ||
             std::any_of(listed.begin(), listed.end(), [&](const KossamFolder& f) {
               return f.display_name == c && f.parent_folder_id == parent;
             });
    };
    name = VEL_TRY(keep_new_entry_aside(core, job, *here, taken_there));
  }
  static constexpr DriveCallTexts kTexts{"create Kossam folder", "Kossam folder create returned an error",
                                         "parse Kossam folder create"};
  ordered_json body{{"name", name}};
  if (parent) body["parentFolderId"] = *parent;
  // Asked from here on: a stop before the reply is kept leaves the folder there unknown to the store.
  VEL_CHECK(set_mutation_payload(core.database, job.id, R"({"asked":true})"));
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", "/desktop/user/folders", body.dump(), kTexts));
  auto parsed = read_folder_mutation_response(reply);
  if (!parsed) return std::move(parsed).error().context(kTexts.parse);
  VEL_CHECK(set_mutation_payload(core.database, job.id, ordered_json{{"sentId", parsed->folder.id}}.dump()));
  if (!read_local_stamp(here->parent, here->name)) return withdraw_created_folder(core, session, parsed->folder, job);
  return store_created_folder(core, parsed->folder, here, job.local_path);
}

// The names the files and folders there other than the item hold beside it: in its stored folder, and,
// moved there since the last pull, in the one it is in now.
Result<std::set<std::string>> names_taken_there(const DesktopCore& core, const DriveSession& session,
                                                const LocalItem& item) {
  std::set<std::string> names;
  bool listed = false;
  for (const auto& file : VEL_TRY(list_drive_files(core, session, item.parent_id))) {
    if (file.id != item.id) names.insert(file.display_name);
    listed = listed || file.id == item.id;
  }
  for (const auto& folder : VEL_TRY(list_drive_folders(core, session, item.parent_id))) {
    if (folder.parent_folder_id != item.parent_id) continue;
    if (folder.id != item.id) names.insert(folder.display_name);
    listed = listed || folder.id == item.id;
  }
  if (listed) return names;
  const auto tree = VEL_TRY(list_drive_tree(core, session));
  const auto top = [](const std::optional<std::string>& id) { return id.value_or(""); };
  std::optional<std::string> now;
  for (const auto& file : tree.files)
    if (file.id == item.id) now = top(file.folder_id);
  for (const auto& folder : tree.folders)
    if (folder.id == item.id) now = top(folder.parent_folder_id);
  if (!now || *now == top(item.parent_id)) return names;
  for (const auto& file : tree.files)
    if (top(file.folder_id) == *now && file.id != item.id) names.insert(file.display_name);
  for (const auto& folder : tree.folders)
    if (top(folder.parent_folder_id) == *now && folder.id != item.id) names.insert(folder.display_name);
  return names;
}

Status push_rename(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  if (!job.item_id) return Error("rename mutation is missing item id");
  if (!job.remote_name) return Error("rename mutation is missing a name");
  auto item = VEL_TRY(stored_item(core, *job.item_id, "renamed item is missing from metadata"));
  // Sent now, it would take the item there away from the entry that stands for it here.
  if (rename_undone_here(core, job)) return Error("renamed item went back to its name before the rename was sent");
  static constexpr DriveCallTexts kFolder{"rename Kossam folder", "Kossam folder rename returned an error", nullptr};
  static constexpr DriveCallTexts kFile{"rename Kossam file", "Kossam file rename returned an error", nullptr};
  const std::string route = std::string(item.is_folder ? "/desktop/user/folders/" : "/desktop/user/files/") +
                            percent_encode_query_value(*job.item_id);
  std::string name = *job.remote_name;
  // Kept aside by a try before a stop, its path names the conflicted name it took: sent again under the
  // name the entry stands under here, never under a second conflicted one.
  const std::string kept_as = to_lossy_utf8(std::filesystem::path(job.local_path).filename().string());
  if (kept_as != name && is_safe_drive_name(kept_as)) name = kept_as;
  const auto taken_there = VEL_TRY(names_taken_there(core, session, item));
  if (taken_there.contains(name)) {
    // Another item took the name there meanwhile: this one keeps it under a conflicted name on both
    // sides, and the pull brings the other one here under the name. The name is free there too: a copy
    // of the name made in this second (an edit's conflicted copy, a folder sent aside) may stand there.
    auto place = upload_place(core, job.local_path, "read local Kossam item");
    name = conflict_copy_name(name, [&](const std::string& c) {
      return taken_there.contains(c) || (place && *place && (**place).parent.exists(c));
    });
    // Gone from its place already: this job renamed it before a stop, and only the service's side is left.
    // An entry of the other kind there replaced the item here and is not it (the item's deletion follows).
    struct stat st {};
    if (place && *place && (**place).parent.stat_entry((**place).name, st) && S_ISDIR(st.st_mode) == item.is_folder)
      VEL_CHECK((**place).parent.rename_to((**place).name, (**place).parent, name).context("keep Kossam conflicted copy"));
    // The rename's entry stands under the conflicted name now, as the pull and the refresh read it, and
    // so do the item's jobs queued after it there (its deletion, which meets whatever stands there).
    const std::string moved_to = to_lossy_utf8((std::filesystem::path(job.local_path).parent_path() / name).string());
    VEL_CHECK(set_mutation_local_path(core.database, job.id, moved_to));
    for (const auto& later : VEL_TRY(list_pending_mutations(core.database)))
      if (later.id != job.id && later.item_id == item.id && later.local_path == job.local_path)
        VEL_CHECK(set_mutation_local_path(core.database, later.id, moved_to));
  }
  ordered_json body{{"name", name}};
  VEL_TRY(send_drive_call(core, session, "PATCH", route, body.dump(), item.is_folder ? kFolder : kFile));
  return {};
}

Status send_delete(const DesktopCore& core, const DriveSession& session, const std::string& id, bool is_folder) {
  static constexpr DriveCallTexts kFolder{"delete Kossam folder", "Kossam folder delete returned an error", nullptr};
  static constexpr DriveCallTexts kFile{"delete Kossam file", "Kossam file delete returned an error", nullptr};
  const std::string route =
      std::string(is_folder ? "/desktop/user/folders/" : "/desktop/user/files/") + percent_encode_query_value(id);
  VEL_TRY(send_drive_call(core, session, "DELETE", route, std::nullopt, is_folder ? kFolder : kFile));
  return {};
}

// Whether the service holds another version of a stored file than the one the entry here stands for.
bool changed_since_agreed(const KossamFile& listed, const LocalItem& item) {
  return service_change(&listed, item) == ServiceChange::Edited;
}

// A stored file as the service lists it now: in its stored folder, or moved there since; none when
// it is gone there.
Result<std::optional<KossamFile>> listed_file(const DesktopCore& core, const DriveSession& session,
                                              const LocalItem& item) {
  for (auto& file : VEL_TRY(list_drive_files(core, session, item.parent_id)))
    if (file.id == item.id) return std::optional<KossamFile>(std::move(file));
  for (auto& file : VEL_TRY(list_drive_tree(core, session)).files)
    if (file.id == item.id) return std::optional<KossamFile>(std::move(file));
  return std::optional<KossamFile>();
}

// A folder removed here that the service still has, made again at `path` (below the drive folder) and
// agreed on at once, so the scan takes it as the folder and the pull brings what it holds there.
Status make_folder_again(const DesktopCore& core, const LocalItem& folder, const std::string& path) {
  auto root = VEL_TRY(open_local_drive_folder(core));
  // From the top down: a file made here in its place, or in the place of a folder above it removed with
  // it (that folder's own deletion still waits), is new: it gives way as a conflicted copy, which the next
  // scan sends unless it went up already, and the folders are made again where it stood.
  std::optional<LocalItemPlace> place;
  for (size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
    place = VEL_TRY(open_local_item_place(root, std::string_view(path).substr(0, end), kDriveFolderMode));
    if (!place) return {};
    struct stat st {};
    if (place->parent.stat_entry(place->name, st) && !S_ISDIR(st.st_mode)) {
      const std::string copy = VEL_TRY(keep_conflicted_copy(place->parent, place->name, place->name));
      // Sent since the last pull, it is that send still: the pull finds it under the new name (the
      // service may have moved it into this very folder), and the scan sends it no second time.
      const auto sent_from = local_drive_root(core) / place->path.lexically_relative(root.path());
      VEL_CHECK(move_unlisted_upload(core.database, to_lossy_utf8(sent_from.string()),
                                     to_lossy_utf8((sent_from.parent_path() / copy).string())));
    }
    if (end == std::string::npos) break;
  }
  VEL_TRY(open_item_folder(place->parent, place->name, path, kDriveFolderMode));
  if (auto stamp = read_local_stamp(place->parent, place->name)) {
    VEL_CHECK(record_agreed_state(core.database, folder.id, "", 0, *stamp));
    mark_local_identity(place->parent, place->name, folder.id);
  }
  return {};
}

// Files this program sent since the last pull, which no stored item stands for until a pull lists them:
// each by its digest, the name it went up under, the folder it went into ("" the top) and the path of
// its entry here. New files and edits or moves alike: an edit goes up as a new file too, and the item
// it replaced is gone from the store once it was sent.
struct OwnSend {
  std::string digest;
  std::string name;
  std::string folder_id;
  std::string local_path;
};
using OwnSends = std::vector<OwnSend>;

Result<OwnSends> own_unlisted_sends(const DesktopCore& core) {
  OwnSends out;
  const auto add = [&](const std::string& path, const std::string& payload) {
    auto digest = sent_payload_digest(payload);
    auto folder = sent_payload_folder(payload);
    if (!digest || !folder) return;
    out.push_back({std::move(*digest), to_lossy_utf8(std::filesystem::path(path).filename().string()),
                   std::move(*folder), path});
  };
  for (const auto& [path, payload] : VEL_TRY(list_unlisted_uploads(core.database))) add(path, payload);
  for (const auto& sent : VEL_TRY(list_unlisted_replacements(core.database))) add(sent.local_path, sent.payload_json);
  return out;
}

// Whether a file there is another job's send since the last pull, listed where and as it went up: a
// file here of the same bytes under that name, which no retried job takes for its own earlier send.
bool sent_by_another_job(const OwnSends& sends, const KossamFile& file) {
  return std::any_of(sends.begin(), sends.end(), [&](const OwnSend& sent) {
    return sent.digest == file.sha256 && sent.name == file.display_name && sent.folder_id == file.folder_id.value_or("");
  });
}

// Whether the entry here of a stored item is removed: its deletion waits, or it is gone from where the
// store has it with no change of its own waiting (it went with a folder removed here). An entry given
// away as a conflicted copy is gone by no removal of the user's: the pull shows the item again, as the
// scan holds too.
Result<bool> removed_here(const DesktopCore& core, const LocalItem& item) {
  bool changed_here = false;
  for (const auto& job : VEL_TRY(list_pending_mutations(core.database))) {
    if (job.item_id != item.id) continue;
    if (job.type == MutationType::Delete) return true;
    changed_here = true;
  }
  if (changed_here || item.local_inode == kEntryGiven.inode) return false;
  const auto root = VEL_TRY(open_local_drive_folder(core));
  const auto place = open_local_item_place(root, item.relative_path);
  return !(place.ok() && *place && (*place)->parent.exists((*place)->name));
}

// Whether the file this program sent from `local_path` still stands there as a file, with no deletion
// of it waiting: its entry here, which the service's later move of the send carries along.
Result<bool> sent_entry_stands(const DesktopCore& core, const std::string& local_path) {
  for (const auto& job : VEL_TRY(list_pending_mutations(core.database)))
    if (job.type == MutationType::Delete && job.local_path == local_path) return false;
  const auto root = VEL_TRY(open_local_drive_folder(core));
  const auto place = open_local_item_place(root, stored_path_below(local_drive_root(core), local_path));
  struct stat st {};
  return place.ok() && *place && (*place)->parent.stat_entry((*place)->name, st) && S_ISREG(st.st_mode);
}

// Whether a file there, in a folder removed here, is what the agreed state never saw there or changed
// there since. An agreed file the service moved in from where its entry here still stands is new in that
// folder: the entry follows it there. So is one this program sent itself, which stands for its entry
// here as an agreed file does: moved there from where it went up while that entry stands, it is the
// user's latest version moved in, and the folder stays for it; left where it went up, or its entry gone
// here, it goes with the folder. One a pull stored but never agreed on here (its folder gone here before
// that pull, or its download refused) never stood here, so its listing is no version the entry here saw;
// only this program's own send of it, listed since, is the entry here.
Result<bool> newer_there(const DesktopCore& core, const KossamFile& file, const OwnSends& own) {
  auto item = VEL_TRY(read_item(core.database, local_drive_root(core), file.id));
  if (item && item->has_agreed_state()) {
    const ServiceChange there = service_change(&file, *item);
    const LocalChange here = there == ServiceChange::Moved && !VEL_TRY(removed_here(core, *item))
                                 ? LocalChange::Unchanged
                                 : LocalChange::Deleted;
    const SyncAction action = decide(here, there);
    return action == SyncAction::RestoreServiceVersion || action == SyncAction::FollowServiceMove;
  }
  const auto sent = std::find_if(own.begin(), own.end(), [&](const OwnSend& s) {
    return s.digest == file.sha256 && s.name == file.display_name;
  });
  if (sent != own.end()) {
    const ServiceChange there =
        file.folder_id.value_or("") == sent->folder_id ? ServiceChange::Unchanged : ServiceChange::Moved;
    const LocalChange here = there == ServiceChange::Moved && VEL_TRY(sent_entry_stands(core, sent->local_path))
                                 ? LocalChange::Unchanged
                                 : LocalChange::Deleted;
    return decide(here, there) == SyncAction::FollowServiceMove;
  }
  if (!item || file.sha256.empty()) return true;
  for (const auto& payload : VEL_TRY(list_uploads_sent_as(core.database, file.display_name)))
    if (sent_payload_digest(payload) == file.sha256) return false;
  return true;
}

Result<bool> holds_newer(const DesktopCore& core, const DriveTree& tree, const LocalItem& folder, const OwnSends& own) {
  const auto root = local_drive_root(core);
  for (const auto& file : tree.files)
    if (file.folder_id == folder.id && VEL_TRY(newer_there(core, file, own))) return true;
  for (const auto& sub : tree.folders) {
    if (sub.parent_folder_id != folder.id) continue;
    auto item = VEL_TRY(read_item(core.database, root, sub.id));
    if (!item || !item->has_agreed_state() || VEL_TRY(holds_newer(core, tree, *item, own))) return true;
  }
  return false;
}

// Whether a folder there holds what the agreed state never saw (made or moved there) or what changed
// there since: a deletion of it keeps that, and the folder.
Result<bool> holds_newer(const DesktopCore& core, const DriveTree& tree, const LocalItem& folder) {
  return holds_newer(core, tree, folder, VEL_TRY(own_unlisted_sends(core)));
}

// A folder removed here: what it holds there that the agreed state never saw (made or moved there) or
// that changed there since is the service's own, and an edit beats a delete. The rest goes, file by file
// and folder by folder; the folder stays and is made again here, at `path`, where it was removed: a
// rename of it or of a folder above, reported before its removal and sent, is where the pull and the
// refresh look for it (not yet where the store has it). True when something stays.
Result<bool> delete_all_but_newer(const DesktopCore& core, const DriveSession& session, const DriveTree& tree,
                                  const LocalItem& folder, const std::string& path, const OwnSends& own,
                                  bool stays = false) {
  const auto root = local_drive_root(core);
  std::vector<std::pair<std::string, bool>> gone;
  for (const auto& file : tree.files) {
    if (file.folder_id != folder.id) continue;
    if (VEL_TRY(newer_there(core, file, own)))
      stays = true;
    else
      gone.emplace_back(file.id, false);
  }
  for (const auto& sub : tree.folders) {
    if (sub.parent_folder_id != folder.id) continue;
    auto item = VEL_TRY(read_item(core.database, root, sub.id));
    if (!item || !item->has_agreed_state() ||
        VEL_TRY(delete_all_but_newer(core, session, tree, *item, path + "\\" + item->name, own)))
      stays = true;
    else
      gone.emplace_back(sub.id, true);
  }
  if (!stays) return false;
  for (const auto& [id, is_folder] : gone) VEL_CHECK(send_delete(core, session, id, is_folder));
  VEL_CHECK(make_folder_again(core, folder, path));
  return true;
}

// The entry of the other kind that took the item's place, already sent under the item's name (before
// the service changed the item), goes aside as a conflicted copy on both sides, so the item's name
// is free here for the version the pull brings. One not sent yet is kept aside when it is. One the
// service renamed or moved since holds the name there no more: the pull follows that move here.
Status move_sent_entry_aside(const DesktopCore& core, const DriveSession& session, const LocalItem& item,
                             const UploadPlace& place) {
  const auto marked = read_local_identity(place.parent, place.name);
  if (!marked || *marked == item.id) return {};
  auto sent = VEL_TRY(read_item(core.database, local_drive_root(core), *marked));
  if (!sent || sent->is_folder == item.is_folder || sent->name != item.name || sent->parent_id != item.parent_id)
    return {};
  const auto files = VEL_TRY(list_drive_files(core, session, item.parent_id));
  const auto folders = VEL_TRY(list_drive_folders(core, session, item.parent_id));
  const bool under_name_there =
      sent->is_folder ? std::any_of(folders.begin(), folders.end(), [&](const KossamFolder& f) {
        return f.id == sent->id && f.display_name == item.name && f.parent_folder_id == item.parent_id;
      })
                      : std::any_of(files.begin(), files.end(), [&](const KossamFile& f) {
                          return f.id == sent->id && f.display_name == item.name && f.folder_id == item.parent_id;
                        });
  if (!under_name_there) return {};
  const std::string name = conflict_copy_name(item.name, [&](const std::string& c) {
    return place.parent.exists(c) ||
           std::any_of(files.begin(), files.end(), [&](const KossamFile& f) { return f.display_name == c; }) ||
           std::any_of(folders.begin(), folders.end(), [&](const KossamFolder& f) {
             return f.display_name == c && f.parent_folder_id == item.parent_id;
           });
  });
  // Here first: a stop before the service heard of it leaves a rename here, which the scan sends.
  VEL_CHECK(place.parent.rename_to(place.name, place.parent, name).context("keep Kossam conflicted copy"));
  static constexpr DriveCallTexts kFolder{"rename Kossam folder", "Kossam folder rename returned an error", nullptr};
  static constexpr DriveCallTexts kFile{"rename Kossam file", "Kossam file rename returned an error", nullptr};
  const std::string route = std::string(sent->is_folder ? "/desktop/user/folders/" : "/desktop/user/files/") +
                            percent_encode_query_value(sent->id);
  ordered_json body{{"name", name}};
  auto renamed = send_drive_call(core, session, "PATCH", route, body.dump(), sent->is_folder ? kFolder : kFile);
  if (renamed) return {};
  // Refused there, the rename waits as a job of its own, as the scan would queue it, with the failure
  // for the status; this job is done: tried again after the pull, it would meet the item's own version
  // in the place freed here and take that for the entry sent.
  const auto job = VEL_TRY(enqueue_mutation(core.database, MutationType::Rename, sent->id,
                                            place.path.parent_path() / name, std::nullopt, name, "{}"));
  VEL_CHECK(mark_mutation_failed(core.database, job, renamed.error().message()));
  return {};
}

// A file sent from `sent_from` in a folder's place before the folder changed there, whose upload ended
// before a stop and is not listed yet, goes aside as a conflicted copy there first, then here: made again
// here, the folder would push it aside here alone, and it would go up a second time while the first
// stayed under the folder's name. After a stop between the two, the copy there (no item stands for it)
// is that file. `parent` and `folder_name` are where the folder and the send share the name there.
Status move_sent_upload_aside(const DesktopCore& core, const DriveSession& session,
                              const std::optional<std::string>& parent, const std::string& folder_name,
                              const std::string& sent_from, UploadPlace& place) {
  std::optional<std::string> digest, aside_as, sent_id;
  std::string sent_payload;
  for (const auto& [path, payload] : VEL_TRY(list_unlisted_uploads(core.database)))
    if (path == sent_from) {
      digest = sent_payload_digest(payload);
      aside_as = sent_payload_name(payload);
      sent_id = sent_payload_id(payload);
      sent_payload = payload;
    }
  if (!digest) return {};
  // Edited here since it was sent, it is the same file still: it takes the conflicted name with it.
  // Removed here, it goes aside there alone when the service changed it since (that edit beats the
  // removal, and the pull brings it here under that name), else its removal goes there now: left for
  // the pull, it would hold the name there as the folder made again here comes in.
  // A folder made here in its place since is no file of the send either: as for a removal.
  struct stat st {};
  const bool removed = !place.parent.stat_entry(place.name, st) || S_ISDIR(st.st_mode);
  if (!removed && !UploadFile::open(place)) return {};
  const auto files = VEL_TRY(list_drive_files(core, session, parent));
  const KossamFile* sent = nullptr;
  // Under the folder's name, or under the conflicted name the journal kept before it went aside there:
  // a file of that look the service's user made is not this send, whatever its bytes. Edited there, only
  // the id the service gave it tells it.
  for (const auto& f : files)
    if (f.folder_id == parent && (f.sha256 == *digest || f.id == sent_id) &&
        (f.display_name == folder_name || (!sent && f.display_name == aside_as)) &&
        !VEL_TRY(read_item(core.database, local_drive_root(core), f.id)))
      sent = &f;
  if (!sent) return {};
  if (removed && sent->sha256 == *digest) return send_delete(core, session, sent->id, false);
  std::string name = sent->display_name;
  if (name == folder_name) {
    const auto folders = VEL_TRY(list_drive_folders(core, session, parent));
    name = conflict_copy_name(folder_name, [&](const std::string& c) {
      return place.parent.exists(c) ||
             std::any_of(files.begin(), files.end(), [&](const KossamFile& f) { return f.display_name == c; }) ||
             std::any_of(folders.begin(), folders.end(), [&](const KossamFolder& f) {
               return f.display_name == c && f.parent_folder_id == parent;
             });
    });
    // Kept before it goes: after a stop between here and there, this name is what proves the copy ours.
    auto payload = nlohmann::json::parse(sent_payload, nullptr, false);
    if (!payload.is_object()) return {};
    payload["sentAs"] = name;
    VEL_CHECK(set_unlisted_upload_payload(core.database, sent_from, payload.dump()));
    static constexpr DriveCallTexts kTexts{"rename Kossam file", "Kossam file rename returned an error", nullptr};
    ordered_json body{{"name", name}};
    VEL_TRY(send_drive_call(core, session, "PATCH", "/desktop/user/files/" + percent_encode_query_value(sent->id),
                            body.dump(), kTexts));
  } else if (removed || place.parent.exists(name)) {
    return {};
  }
  if (removed) return {};
  VEL_CHECK(place.parent.rename_to(place.name, place.parent, name).context("keep Kossam conflicted copy"));
  clear_local_identity(place.parent, name);
  return {};
}

// The service renamed or moved the folder onto the name of a file this program sent since, which went
// up beside it as the folder's deletion was to take it: the deletion met a change there, so the folder
// stays and that send goes aside as one sent in its place does (the pull follows the folder onto the
// name here). One at the deletion's own path went aside already.
Status move_send_beside_aside(const DesktopCore& core, const DriveSession& session, const DriveTree& tree,
                              const LocalItem& folder, const MutationJob& deletion) {
  const auto listed = std::find_if(tree.folders.begin(), tree.folders.end(),
                                   [&](const KossamFolder& f) { return f.id == folder.id; });
  if (listed == tree.folders.end()) return {};
  for (const auto& sent : VEL_TRY(own_unlisted_sends(core))) {
    if (sent.local_path == deletion.local_path || sent.folder_id != listed->parent_folder_id.value_or("") ||
        sent.name != listed->display_name)
      continue;
    auto place = upload_place(core, sent.local_path, "read local Kossam upload file");
    if (place && *place)
      VEL_CHECK(move_sent_upload_aside(core, session, listed->parent_folder_id, listed->display_name, sent.local_path,
                                       **place));
  }
  return {};
}

// A file the user wrote at a deleted file's path before the deletion was sent (the mount reports the
// removal at once, an editor saves by removing and writing anew): the file replaced, which is an edit.
// Not the item's own entry back, nor a placeholder holding none of the user's bytes.
bool replaced_by_a_file(const DesktopCore& core, const LocalItem& item, const UploadPlace& place, const struct stat& st) {
  if (item.is_folder || !S_ISREG(st.st_mode)) return false;
  if (read_local_identity(place.parent, place.name) == item.id) return false;
  return !holds_none_of_the_users_bytes(core, place.parent, place.name);
}

// The file at a deleted item's place goes up as the item's edit, under the name it stands at, the
// item's there too (a rename sent before it may have kept it aside). One never agreed on (only shown
// here, also again after a conflict gave its entry away) takes the version it was shown with as agreed
// first: the pull before the edit is sent stores what the service lists now, and the edit must meet a
// change there against what it replaced.
Status queue_item_edit(const DesktopCore& core, const LocalItem& item, const UploadPlace& place,
                       const MutationJob& deletion) {
  struct stat st {};
  if (!agreed_on_a_version(item) && !item.is_folder && place.parent.stat_entry(place.name, st) && S_ISREG(st.st_mode)) {
    if (auto stamp = read_local_stamp(place.parent, place.name)) {
      const auto [digest, size] = version_here(item);
      stamp->size = -1;  // never matches: the file is this edit, not the version agreed on
      VEL_CHECK(record_agreed_state(core.database, item.id, digest, size, *stamp));
    }
  }
  const std::filesystem::path at(deletion.local_path);
  VEL_TRY(enqueue_mutation(core.database, MutationType::Upload, item.id, at, item.parent_id,
                           to_lossy_utf8(at.filename().string()), "{}"));
  return {};
}

// What a folder removed here held when both sides last agreed on it, which its deletion there no longer
// takes: moved out of it there, or into a folder new there (which stays, as the service's own). Each
// went here with the folder, so each is deleted here against its own change there: an unchanged or
// moved one is deleted where it is (a folder with what it holds), one the service changed (a file
// edited, a folder holding what the agreed state never saw) stays, and the pull brings it back. One
// with a job of its own waiting here is left to that job.
Status delete_moved_out(const DesktopCore& core, const DriveSession& session, const DriveTree& tree,
                        const LocalItem& folder, const std::set<std::string>& waiting) {
  auto items = VEL_TRY(list_local_items(core.database, local_drive_root(core)));
  std::set<std::string> agreed;
  for (const auto& item : items)
    if (item.has_agreed_state()) agreed.insert(item.id);
  // The folders there below `top` (itself included), through agreed ones alone or through all.
  const auto below = [&](const std::string& top, bool agreed_only, std::set<std::string>& out) {
    out.insert(top);
    for (size_t before = 0; before != out.size();) {
      before = out.size();
      for (const auto& sub : tree.folders)
        if (sub.parent_folder_id && out.contains(*sub.parent_folder_id) && (!agreed_only || agreed.contains(sub.id)))
          out.insert(sub.id);
    }
  };
  // What the folder's own deletion there takes: the agreed folders below it. A folder new there stays
  // with what it holds (the deletion, or the removal of all but the newer, keeps it).
  std::set<std::string> taken;
  below(folder.id, true, taken);
  const std::string prefix = folder.relative_path + "\\";
  std::erase_if(items, [&](const LocalItem& item) {
    return !item.has_agreed_state() || !item.relative_path.starts_with(prefix) || waiting.contains(item.id);
  });
  // Folders before files, each from the top down: a folder deleted takes what is below it there.
  std::sort(items.begin(), items.end(), [](const LocalItem& a, const LocalItem& b) {
    return std::pair(!a.is_folder, a.relative_path) < std::pair(!b.is_folder, b.relative_path);
  });
  const auto goes_here = [](SyncAction action) {
    return action == SyncAction::SendDelete || action == SyncAction::DeleteWhereMoved;
  };
  for (const auto& item : items) {
    if (item.is_folder) {
      auto listed = std::find_if(tree.folders.begin(), tree.folders.end(),
                                 [&](const KossamFolder& f) { return f.id == item.id; });
      if (listed == tree.folders.end() || taken.contains(item.id)) continue;
      if (!goes_here(decide(LocalChange::Deleted, service_change(&*listed, item, VEL_TRY(holds_newer(core, tree, item))))))
        continue;
      VEL_CHECK(send_delete(core, session, item.id, true));
      below(item.id, false, taken);
      continue;
    }
    auto listed = std::find_if(tree.files.begin(), tree.files.end(), [&](const KossamFile& f) { return f.id == item.id; });
    if (listed == tree.files.end() || taken.contains(listed->folder_id.value_or(""))) continue;
    if (goes_here(decide(LocalChange::Deleted, service_change(&*listed, item))))
      VEL_CHECK(send_delete(core, session, item.id, false));
  }
  return {};
}

// A folder removed here and made again because it stays there, which went up beside a stored file of
// its name (made here in that file's place, sent before the file's deletion): that file's deletion met
// a change there and it stays too. The folder took the name, so it goes aside on both sides, as it
// would have had it still stood here then. A file whose own job still waits is left to that job.
Status move_made_again_off_namesake(const DesktopCore& core, const DriveSession& session, const DriveTree& tree,
                                    const LocalItem& folder, const std::set<std::string>& waiting,
                                    const UploadPlace& place) {
  for (const auto& file : tree.files) {
    if (file.folder_id != folder.parent_id || file.display_name != folder.name || waiting.contains(file.id)) continue;
    if (auto namesake = VEL_TRY(read_item(core.database, local_drive_root(core), file.id)))
      return move_sent_entry_aside(core, session, *namesake, place);
  }
  return {};
}

// Whether `upload` is the edit of another stored item that holds `item`'s name there already (a folder
// made at a stop in a file's place, and that file written again here since): its entry is that item's,
// not one that took this item's place, and the name is never left empty there.
Result<bool> edits_the_namesake(const DesktopCore& core, const MutationJob& upload, const LocalItem& item) {
  // A new entry's upload names no item, and finds none.
  const auto edited = VEL_TRY(read_item(core.database, local_drive_root(core), upload.item_id.value_or("")));
  return edited && edited->id != item.id && edited->parent_id == item.parent_id && edited->name == item.name;
}

// Before a deletion is sent, what the service lists now decides: a file edited there, or a folder
// holding what the agreed state never saw, is not deleted; the pull brings the service's version here
// instead. What stands here now decides too: a file written in the deleted file's place goes as its edit.
Status push_delete(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  if (!job.item_id) return Error("delete mutation is missing item id");
  auto item = VEL_TRY(stored_item(core, *job.item_id, "deleted item is missing from metadata"));
  // Replaced here by an entry of the other kind: the item stays there until that entry was sent, so a
  // failed send never leaves neither there.
  bool edit_queued = false;
  std::set<std::string> waiting;
  for (const auto& other : VEL_TRY(list_pending_mutations(core.database))) {
    if (other.item_id && other.id != job.id) waiting.insert(*other.item_id);
    const auto replacing = item.is_folder ? MutationType::Upload : MutationType::CreateFolder;
    if (other.type == replacing && other.local_path == job.local_path && !VEL_TRY(edits_the_namesake(core, other, item)))
      return Error("the Kossam entry that took this item's place is not on the drive yet");
    edit_queued = edit_queued || (other.type == MutationType::Upload && other.item_id == item.id);
  }
  LocalChange here = LocalChange::Deleted;
  bool folder_made_again = false;
  struct stat st {};
  auto place = upload_place(core, job.local_path, "read local Kossam item");
  if (place && *place && (**place).parent.stat_entry((**place).name, st)) {
    if (S_ISDIR(st.st_mode) != item.is_folder)
      here = LocalChange::OtherKind;
    else if (replaced_by_a_file(core, item, **place, st))
      here = LocalChange::Edited;
    else if (item.is_folder) {
      // Unmarked, or marked as the item by a scan that took it for the folder: not another folder moved here.
      const auto marked = read_local_identity((**place).parent, (**place).name);
      folder_made_again = !marked || *marked == item.id;
    }
  }
  std::optional<DriveTree> tree;
  ServiceChange there;
  if (item.is_folder) {
    tree = VEL_TRY(list_drive_tree(core, session));
    auto listed = std::find_if(tree->folders.begin(), tree->folders.end(),
                               [&](const KossamFolder& folder) { return folder.id == item.id; });
    there = service_change(listed == tree->folders.end() ? nullptr : &*listed, item,
                           VEL_TRY(holds_newer(core, *tree, item)));
  } else {
    const auto listed = VEL_TRY(listed_file(core, session, item));
    there = service_change(listed ? &*listed : nullptr, item);
  }
  // A folder made again in its place before the deletion was sent (`rmdir D; mkdir D`) is that folder,
  // unchanged here as a folder: it stays on both sides (renamed or moved there, it follows the service
  // at the pull), and of what it held only what the service changed since stays with it.
  if (folder_made_again) {
    switch (decide(LocalChange::Unchanged, there)) {
      case SyncAction::Nothing:
      case SyncAction::TakeServiceVersion:
        // It keeps its name there: a file sent in its place beside it gives way, as it would to the
        // folder's deletion meeting a change there.
        VEL_CHECK(move_sent_upload_aside(core, session, item.parent_id, item.name, job.local_path, **place));
        [[fallthrough]];
      case SyncAction::FollowServiceMove: {
        const std::string removed_at = stored_path_below(local_drive_root(core), std::filesystem::path(job.local_path));
        VEL_TRY(delete_all_but_newer(core, session, *tree, item, removed_at.empty() ? item.relative_path : removed_at,
                                     VEL_TRY(own_unlisted_sends(core)), true));
        return {};
      }
      default:
        break;
    }
  }
  switch (decide(here, there)) {
    case SyncAction::RestoreServiceVersion:
    case SyncAction::KeepOldSendNewAside:
      // What is newer there stays, and a folder with it; the rest of a folder goes.
      if (item.is_folder) {
        if ((here == LocalChange::OtherKind || here == LocalChange::Deleted) && place && *place)
          VEL_CHECK(move_sent_upload_aside(core, session, item.parent_id, item.name, job.local_path, **place));
        VEL_CHECK(move_send_beside_aside(core, session, *tree, item, job));
        const std::string removed_at = stored_path_below(local_drive_root(core), std::filesystem::path(job.local_path));
        VEL_TRY(delete_all_but_newer(core, session, *tree, item, removed_at.empty() ? item.relative_path : removed_at,
                                     VEL_TRY(own_unlisted_sends(core))));
        VEL_CHECK(delete_moved_out(core, session, *tree, item, waiting));
        if (here == LocalChange::Deleted && place && *place)
          VEL_CHECK(move_made_again_off_namesake(core, session, *tree, item, waiting, **place));
      }
      if (here == LocalChange::OtherKind) return move_sent_entry_aside(core, session, item, **place);
      return {};
    case SyncAction::SendEdit:
    case SyncAction::KeepBoth:
    case SyncAction::SendEditWhereMoved:
    case SyncAction::SendAsNew:
      // The file goes up as the item's edit, whose upload meets the service's change when it is sent.
      // Queued once: a stop before this deletion was closed finds it waiting.
      if (here != LocalChange::OtherKind) {
        if (!edit_queued) VEL_CHECK(queue_item_edit(core, item, **place, job));
        return {};
      }
      // An entry of the other kind, in the place of an item deleted there, went up on its own before
      // this deletion and is no edit of the item: what a folder held goes as for its removal here.
      [[fallthrough]];
    default:
      if (item.is_folder) VEL_CHECK(delete_moved_out(core, session, *tree, item, waiting));
      // Gone there as well (deleted there, or this very deletion carried out before a stop): the
      // listing just read is the service's word, and nothing is left to send. A 404 alone would not
      // tell a missing item from a missing route.
      if (there == ServiceChange::Deleted) return {};
      return send_delete(core, session, *job.item_id, item.is_folder);
  }
}

Status push_relay_file(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                       const std::filesystem::path& path) {
  auto place = VEL_TRY(upload_place(core, path, "read local Nembra file"));
  if (!place) return {};
  if (!job.remote_parent_id) return Error("Nembra local file is missing a remote parent folder");
  auto file = VEL_TRY_CTX(UploadFile::open(*place), "read local Nembra file");
  auto name = upload_file_name(job, path);
  if (!name) return Error("Nembra local file is missing a filename");
  static constexpr DriveCallTexts kTexts{"register local Nembra file",
                                         "Nembra local file registration returned an error",
                                         "parse Nembra local file registration"};
  ordered_json body{{"folderId", *job.remote_parent_id},
                    {"originalFilename", *name},
                    {"mimeType", "application/octet-stream"},
                    {"sizeBytes", file.size()},
                    {"sha256", file.sha256_hex()}};
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", "/desktop/user/files/register-local", body.dump(), kTexts));
  auto parsed = read_file_mutation_response(reply);
  if (!parsed) return std::move(parsed).error().context(kTexts.parse);
  std::vector<KossamFile> files{parsed->file};
  VEL_CHECK(upsert_file_item(core.database, files));
  return rebuild_relative_paths(core.database);
}

Status send_cloud_upload(const DesktopCore& core, const DriveSession& session,
                         const std::optional<std::string>& parent, const std::string& name, const UploadFile& file,
                         const std::function<Status()>& completing);

// The folder here that stands for a folder there (the top for none), when it is here: where the last
// of its renames or moves here still waiting put it, else at its stored path.
Result<std::optional<FolderHandle>> local_folder_of(const DesktopCore& core, const std::optional<std::string>& folder_id) {
  auto root = open_local_drive_folder(core);
  if (!root) return std::optional<FolderHandle>();
  if (!folder_id || folder_id->empty()) return std::optional(std::move(root).value());
  auto item = read_item(core.database, local_drive_root(core), *folder_id);
  if (!item || !*item || !(*item)->is_folder) return std::optional<FolderHandle>();
  std::string relative = (*item)->relative_path;
  for (const auto& job : VEL_TRY(list_pending_mutations(core.database)))
    if (job.item_id == *folder_id && job.type == MutationType::Rename)
      relative = stored_path_below(local_drive_root(core), job.local_path);
  auto place = open_local_item_place(*root, relative);
  if (!place || !*place) return std::optional<FolderHandle>();
  auto folder = open_item_folder((*place)->parent, (*place)->name, relative);
  if (!folder || !*folder) return std::optional<FolderHandle>();
  return std::optional(std::move(**folder));
}

// The item an upload replaces (an edit or a move) is deleted once its replacement is complete, and
// leaves the live items keeping its agreed state until the pull lists what replaced it. One no longer
// in its folder there may have been moved there since: with the bytes both sides agreed on it goes now
// (a stop before the pull would forget it); changed there as well, it stays and the pull shows it.
Status delete_replaced_item(const DesktopCore& core, const DriveSession& session, const LocalItem& replaced,
                            bool still_listed) {
  if (!still_listed && !replaced.synced_sha256.empty()) {
    for (const auto& entry : VEL_TRY(list_drive_tree(core, session)).files)
      if (entry.id == replaced.id) still_listed = entry.sha256 == replaced.synced_sha256;
  }
  if (still_listed) VEL_CHECK(delete_drive_file(core, session, replaced.id));
  return retire_item(core.database, replaced.id);
}

// The digest an upload's job keeps once it is about to be sent.
std::optional<std::string> sent_digest(const MutationJob& job) { return sent_payload_digest(job.payload_json); }

// The digest of bytes an earlier try may have left there: none while every try so far was cut off
// before it asked the service to complete its send (nothing of it stands there, so a file of those
// bytes there is another's, such as one the service's user made).
std::optional<std::string> digest_maybe_there(const MutationJob& job) {
  const auto payload = nlohmann::json::parse(job.payload_json, nullptr, false);
  if (payload.is_object() && payload.value("beforeComplete", false)) return std::nullopt;
  return sent_digest(job);
}

// An upload tried before whose file is gone here now: what the service accepted of it is deleted,
// as the file was, also when it was renamed there since. Anything else keeps the failure, as does a
// mount lost meanwhile: its bare folder shows nothing gone, and the retry once it is back finds the file.
Status withdraw_sent_upload(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                            const std::filesystem::path& path, Status failure) {
  if (drive_folder_lost(core)) return failure;
  const auto digest = sent_digest(job);
  // Gone, or replaced here by a folder: the file it sent is gone here either way.
  std::error_code missing;
  const auto now_here = std::filesystem::symlink_status(path, missing).type();
  if (!job.error_message || !digest || !job.remote_name ||
      (now_here != std::filesystem::file_type::not_found && now_here != std::filesystem::file_type::directory))
    return failure;
  // Where the service accepted it: the folder its send went into, not the one the job's path would go
  // into now (that folder here renamed or replaced since, its path may name another item).
  const auto sent_into = sent_payload_folder(job.payload_json);
  auto parent = sent_into && !sent_into->empty() ? Result<std::optional<std::string>>(std::optional(*sent_into))
                                                 : job_parent_id(core, job);
  if (!parent) return failure;
  // Cut off before it asked to complete: nothing of it is there to withdraw.
  const bool maybe_there = digest_maybe_there(job).has_value();
  auto listed = maybe_there ? VEL_TRY(list_drive_files(core, session, *parent)) : std::vector<KossamFile>();
  // Another job's send of the same bytes, done since the last pull and listed where it went up, is that
  // file's, not this one's.
  const auto others = VEL_TRY(own_unlisted_sends(core));
  bool found = !maybe_there;
  for (const auto& entry : listed) {
    // Under its name, or under another one the service gave it since (no item here stands for it).
    if (entry.sha256 != *digest) continue;
    // Not the item an edit would have replaced, nor another job's send.
    if ((job.item_id && entry.id == *job.item_id) || sent_by_another_job(others, entry)) continue;
    if (entry.display_name != *job.remote_name && VEL_TRY(read_item(core.database, local_drive_root(core), entry.id)))
      continue;
    VEL_CHECK(delete_drive_file(core, session, entry.id));
    found = true;
  }
  // Or moved to another folder there since: under its name, else (renamed there as well) by its bytes alone.
  if (!found) {
    const auto tree = VEL_TRY(list_drive_tree(core, session)).files;
    for (const bool by_name : {true, false}) {
      for (const auto& entry : tree) {
        if ((by_name && entry.display_name != *job.remote_name) || (!by_name && found) || entry.sha256 != *digest ||
            entry.folder_id == *parent || (job.item_id && entry.id == *job.item_id) || sent_by_another_job(others, entry) ||
            VEL_TRY(read_item(core.database, local_drive_root(core), entry.id)))
          continue;
        VEL_CHECK(delete_drive_file(core, session, entry.id));
        found = true;
      }
    }
  }
  // The item an edit replaced, deleted there already, keeps no inode now that nothing replaces it: a
  // file here under another name with that inode (renamed since) is sent as the new file it is.
  if (job.item_id && !VEL_TRY(read_item(core.database, local_drive_root(core), *job.item_id)))
    VEL_CHECK(delete_item(core.database, *job.item_id));
  // Such a job closes naming no bytes, so no pull takes a file of them there for its send.
  if (!maybe_there) VEL_CHECK(set_mutation_payload(core.database, job.id, "{}"));
  return {};
}

// Whether a job is a new file's first try: nothing of it can be there yet but what the listing shows
// under its name, so a listing kept since the cycle's earlier uploads serves it.
bool first_try_of_new_file(const MutationJob& job) {
  return job.type == MutationType::Upload && !job.item_id && !job.error_message && !sent_digest(job);
}

// A moved file takes the version it carries up. A placeholder stands for the version it shows, agreed
// on first: the layer's fetch of it (the user opened it just before) may change it during this fetch,
// which then fails, and the next try must not take it for an edit here once the pull lists a newer one.
// So does one shown again after its entry was given away before any version was agreed on: its record
// names none, and the version it shows would move on with the listing. So does one a read fetched
// before any pull agreed on it, which holds that version's bytes (no edit here, or the service's version
// would not be fetched over it): a fetch a full disk refuses leaves them, and they are no edit either.
Status fetch_moved_file(const DesktopCore& core, const DriveSession& session, const LocalItem& item,
                        const ExpectedContent& wanted, const UploadPlace& place) {
  const SeenEntry seen{read_local_stamp(place.parent, place.name)};
  if (!agreed_on_a_version(item)) {
    const auto [digest, size] = version_here(item);
    if (seen.stamp && !digest.empty()) VEL_CHECK(record_agreed_state(core.database, item.id, digest, size, *seen.stamp));
  }
  return download_into_place(core, session, item.id, wanted, place, &seen).context("fetch the moved Kossam file");
}

// The id of the one file under `name` in `parent` there with the bytes just sent that no item stands
// for: the send the service just completed. None when the listing fails or cannot tell.
std::optional<std::string> listed_send_id(const DesktopCore& core, const DriveSession& session,
                                          const std::optional<std::string>& parent, const std::string& name,
                                          const std::string& digest) {
  auto files = list_drive_files(core, session, parent);
  if (!files) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& f : *files) {
    if (f.folder_id != parent || f.display_name != name || f.sha256 != digest) continue;
    auto stored = read_item(core.database, local_drive_root(core), f.id);
    if (!stored || *stored) continue;
    if (found) return std::nullopt;
    found = f.id;
  }
  return found;
}

// A regular file or a folder named `name` in `folder`, the folder here of `folder_id` (none: the top),
// that no stored item stands for: made here since the last pull.
Result<bool> entry_made_here(const DesktopCore& core, const FolderHandle& folder,
                             const std::optional<std::string>& folder_id, const std::string& name) {
  struct stat st {};
  if (!folder.stat_entry(name, st) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || read_local_identity(folder, name))
    return false;
  const auto root = local_drive_root(core);
  std::string relative = name;
  if (folder_id && !folder_id->empty()) {
    const auto stored = VEL_TRY(read_item(core.database, root, *folder_id));
    if (!stored) return false;
    relative = stored->relative_path + "\\" + name;
  }
  return !VEL_TRY(read_item_by_path(core.database, root, relative));
}

// Whether the folder there of `folder_id`, not here, is one the pull makes here: never stored, or
// removed here while the service moved into it what stays with it.
Result<bool> made_here_by_the_pull(const DesktopCore& core, const std::string& folder_id) {
  const auto folder = VEL_TRY(read_item(core.database, local_drive_root(core), folder_id));
  return !folder || VEL_TRY(removed_here(core, *folder));
}

// What an earlier try sent that still stands under its name where it went, once another stored file
// renamed or moved here onto its path, its own job waiting to put it there: that file replaced it, as
// it would had the send completed first, so the send goes as a file replaced by a rename does and that
// job meets no file of the name there. Sent elsewhere (renamed or moved there since), or replaced by a
// copy that kept the other's mark (its item's job removes it), the pull settles what was sent.
Status withdraw_send_replaced_here(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                                   const std::filesystem::path& path, const std::string& other_id) {
  const auto digest = digest_maybe_there(job);
  const auto name = upload_file_name(job, path);
  const auto jobs = VEL_TRY(list_pending_mutations(core.database));
  if (!digest || !name || std::none_of(jobs.begin(), jobs.end(), [&](const MutationJob& waiting) {
        return waiting.item_id == other_id && std::filesystem::path(waiting.local_path) == path;
      }))
    return {};
  const auto sent_into = sent_payload_folder(job.payload_json);
  const auto parent = sent_into && !sent_into->empty() ? std::optional(*sent_into) : VEL_TRY(job_parent_id(core, job));
  const auto others = VEL_TRY(own_unlisted_sends(core));
  for (const auto& entry : VEL_TRY(list_drive_files(core, session, parent))) {
    if (entry.folder_id != parent || entry.display_name != *name || entry.sha256 != *digest ||
        sent_by_another_job(others, entry) || VEL_TRY(read_item(core.database, local_drive_root(core), entry.id)))
      continue;
    VEL_CHECK(delete_drive_file(core, session, entry.id));
  }
  return {};
}

Status push_cloud_upload(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                         const std::filesystem::path& path, PushListings* listings) {
  auto place = upload_place(core, path, "read local Kossam upload file");
  if (!place) return withdraw_sent_upload(core, session, job, path, std::move(place).error());
  if (!*place) return {};
  // Tried before, and another stored file renamed or moved here onto this path since (its mark on it,
  // and not at its stored place any more, or the store has it here already): that file is not this
  // job's, nothing here is this job's to send, as when the file is gone; the earlier try's send that
  // file replaced goes, or the pull settles it. A copy that kept the mark is an edit. On a first try the file here is what the
  // scan queued this job for (a file renamed onto an edited one replaces it): it goes up.
  if (job.item_id && digest_maybe_there(job)) {
    if (const auto marked = read_local_identity((**place).parent, (**place).name); marked && *marked != *job.item_id) {
      const auto other = VEL_TRY(read_item(core.database, local_drive_root(core), *marked));
      if (other && !other->is_folder && !other->deleted) {
        if (other->local_path == path) return withdraw_send_replaced_here(core, session, job, path, other->id);
        const auto stored = upload_place(core, other->local_path, "read local Kossam item");
        if (stored && !(*stored && read_local_identity((**stored).parent, (**stored).name) == other->id))
          return withdraw_send_replaced_here(core, session, job, path, other->id);
      }
    }
  }
  auto name = upload_file_name(job, path);
  if (!name) return Error("upload mutation is missing a filename");
  const auto parent = VEL_TRY(job_parent_id(core, job));
  std::optional<LocalItem> replaced;
  if (job.item_id) replaced = VEL_TRY(read_item(core.database, local_drive_root(core), *job.item_id));
  // The item this placeholder stood for left the store (deleted there while it was moved here): it holds
  // none of the user's bytes, so nothing is sent, or its hole would go as content. The orphan walk
  // takes it away.
  if (job.item_id && !replaced &&
      holds_none_of_the_users_bytes(core, (**place).parent, (**place).name))
    return {};
  struct stat st {};
  // A folder of the file's name stands there, so the file goes up beside it (the folder's deletion waits).
  bool beside_a_folder = false;
  if (!replaced && (**place).parent.stat_entry((**place).name, st) && S_ISREG(st.st_mode)) {
    auto folders = VEL_TRY(list_drive_folders(core, session, parent));
    std::erase_if(folders, [&](const KossamFolder& f) { return f.parent_folder_id != parent; });
    bool folder_stays = false;
    std::optional<DriveTree> tree;
    for (const auto& folder : folders) {
      if (folder.display_name != *name) continue;
      beside_a_folder = true;
      folder_stays = folder_stays || VEL_TRY(stays_there(core, folder.id, parent, *name, [&](const LocalItem& item) -> Result<bool> {
                       if (!tree) tree = VEL_TRY(list_drive_tree(core, session));
                       return holds_newer(core, *tree, item);
                     }));
    }
    if (folder_stays) {
      const auto files = VEL_TRY(list_drive_files(core, session, parent));
      const auto taken_there = [&](const std::string& c) {
        return std::any_of(files.begin(), files.end(), [&](const KossamFile& f) { return f.display_name == c; }) ||
               std::any_of(folders.begin(), folders.end(), [&](const KossamFolder& f) { return f.display_name == c; });
      };
      // Accepted under the name by a try before a stop, before the folder there changed: that file is
      // this entry, the new one beside the item that stays, so it goes aside there with it (as a sent
      // entry does when the deletion it waited for meets the change) and is never taken, once the entry
      // here moved aside, for this send renamed there back onto the folder's name, nor left beside the
      // folder under it. The job's journal proves it: the id its completed send was listed under
      // (whatever its bytes now: edited there since), else the bytes it kept. A file of that name the
      // service's user made beside the folder (after deleting that send, too) is no send of this job
      // and keeps its name.
      std::optional<std::string> sent_under_name;
      if (const auto digest = sent_digest(job)) {
        const auto sent_id = sent_payload_id(job.payload_json);
        for (const auto& f : files) {
          if (f.folder_id != parent || f.display_name != *name ||
              VEL_TRY(read_item(core.database, local_drive_root(core), f.id)))
            continue;
          if (sent_id ? f.id == *sent_id : f.sha256 == *digest) {
            sent_under_name = f.id;
            break;
          }
        }
      }
      std::function<Status(const std::string&)> there_first;
      if (sent_under_name)
        there_first = [&](const std::string& copy) -> Status {
          static constexpr DriveCallTexts kTexts{"rename Kossam file", "Kossam file rename returned an error", nullptr};
          ordered_json body{{"name", copy}};
          VEL_TRY(send_drive_call(core, session, "PATCH", "/desktop/user/files/" + percent_encode_query_value(*sent_under_name),
                                  body.dump(), kTexts));
          return {};
        };
      name = VEL_TRY(keep_new_entry_aside(core, job, **place, taken_there, there_first));
    }
  }
  const bool moved = replaced && !replaced->is_folder && (replaced->parent_id != parent || replaced->name != *name);
  // A placeholder moved here holds none of its bytes (or only those of a fetch under way): they are
  // fetched first, as the item it replaces holds them, so the move never sends a hole as content.
  const bool unfetched = job.item_id && holds_none_of_the_users_bytes(core, (**place).parent, (**place).name);
  // A moved file the service changed since the version its entry stands for: the move carries that
  // change along, unless the file was edited here as well; then the service's version stays where it is.
  std::optional<KossamFile> edited_there;
  bool edited_on_both_sides = false;
  if (moved) {
    auto listed = VEL_TRY(listed_file(core, session, *replaced));
    // A placeholder's bytes are no edit, nor are those of the version the pull last listed (a placeholder
    // that took them when read, after a full disk refused the fetch of the version it showed): both sides
    // hold them, as the scan has it for an entry in place.
    const auto edited_here = [&] {
      auto here = UploadFile::open(**place);
      const auto digest = version_here(*replaced).first;
      if (!here || digest.empty() || here->sha256_hex() == digest) return false;
      return replaced->etag.empty() || !equals_ascii_folded(here->sha256_hex(), replaced->etag);
    };
    ServiceChange there = listed ? service_change(&*listed, *replaced) : ServiceChange::Deleted;
    // Written over a version whose bytes never came here: to the entry, that version is a change there
    // it never saw, so it stays where it is there and the bytes here go up beside it.
    if (listed && there != ServiceChange::Edited && !unfetched && !version_came_here(*replaced) && edited_here())
      there = ServiceChange::Edited;
    if (there == ServiceChange::Edited) {
      const LocalChange change_here = !unfetched && edited_here() ? LocalChange::Edited : LocalChange::Moved;
      switch (decide(change_here, there)) {
        case SyncAction::CarryServiceEdit: edited_there = std::move(listed); break;
        case SyncAction::KeepBoth: edited_on_both_sides = true; break;
        default: break;
      }
    } else if (there == ServiceChange::Moved && listed->folder_id == replaced->parent_id &&
               VEL_TRY(moved_only_with_its_folder(core, *replaced, **place, *name))) {
      // Renamed there in its folder, which moved here and goes up anew: the file itself kept its place
      // here, so it goes along under the service's name (with an edit here too, the edit goes there).
      const LocalChange change_here = !unfetched && edited_here() ? LocalChange::Edited : LocalChange::Unchanged;
      const SyncAction action = decide(change_here, there);
      const std::string& renamed = listed->display_name;
      if ((action == SyncAction::FollowServiceMove || action == SyncAction::SendEditWhereMoved) &&
          is_safe_drive_name(renamed) && !(**place).parent.exists(renamed)) {
        VEL_CHECK((**place).parent.rename_to((**place).name, (**place).parent, renamed).context("follow Kossam rename"));
        VEL_CHECK(follow_new_name_here(core, job, **place, renamed));
        name = renamed;
      }
    }
  }
  if (replaced && !replaced->is_folder && (unfetched || edited_there)) {
    const ExpectedContent wanted = edited_there ? ExpectedContent{edited_there->size_bytes, edited_there->sha256}
                                                : ExpectedContent{replaced->size, replaced->etag};
    const auto still_unfetched = [&] {
      return holds_none_of_the_users_bytes(core, (**place).parent, (**place).name);
    };
    // A read's fetch checks what it brings against the version last listed and empties the file again
    // when that fails: its bytes stay only when that version is the wanted one.
    const bool read_keeps_wanted = !wanted.sha256.empty() && equals_ascii_folded(wanted.sha256, replaced->etag);
    const auto holds_wanted = [&] {
      auto here = UploadFile::open(**place);
      return read_keeps_wanted && here && here->sha256_hex() == wanted.sha256;
    };
    // A read's fetch that ended meanwhile moved the placeholder's times, which is no edit: its bytes,
    // when they are the wanted ones, are taken; a failed one put the placeholder back as it was, and
    // the move fetches again over what stands there now, a few rounds at most. One that brought every
    // byte and owes only its verdict is taken before any download: a second one could only repeat them.
    const bool brought_by_read = unfetched && !is_unhydrated_placeholder((**place).parent, (**place).name) && holds_wanted();
    for (int round = 0; !brought_by_read; ++round) {
      Status fetched = fetch_moved_file(core, session, *replaced, wanted, **place);
      if (fetched || (unfetched && holds_wanted())) break;
      if (!unfetched || round == 2 || !still_unfetched()) return fetched;
    }
    // The entry holds the service's version now, as both sides agree: a try that fails after this (its
    // folder gone there) sees no edit here when it is tried again, and carries a later edit there too.
    if (auto stamp = read_local_stamp((**place).parent, (**place).name); stamp && !wanted.sha256.empty())
      VEL_CHECK(record_agreed_state(core.database, replaced->id, wanted.sha256, wanted.size, *stamp));
  }
  auto file = UploadFile::open(**place);
  if (!file) return withdraw_sent_upload(core, session, job, path, std::move(file).error().context("read local Kossam upload file"));
  // The digest this upload was sent with before (a stop or crash mid-push), if it was: an edit's or a
  // move's too, whose item there may still stand beside the copy it sent.
  const auto sent_before = digest_maybe_there(job);
  // A file there of that digest that nothing else stands for (no stored item, nor another job's send of
  // a file here with the same bytes): this job's earlier send.
  const auto earlier_send = [&](const KossamFile& entry) -> Result<bool> {
    return sent_before && entry.sha256 == *sent_before &&
           !VEL_TRY(read_item(core.database, local_drive_root(core), entry.id)) && !sent_by_another_job(VEL_TRY(own_unlisted_sends(core)), entry);
  };
  ordered_json payload{{"sha256", file->sha256_hex()}};
  if (parent) payload["folderId"] = *parent;  // where it went, so a pull can tell a move there from it
  // The conflicted name these very bytes went up under before a stop, and the service's answer to
  // their completion, stay the job's own.
  const bool same_bytes = sent_digest(job) == file->sha256_hex();
  const auto sent_as = same_bytes ? sent_payload_name(job.payload_json) : std::nullopt;
  if (sent_as) payload["sentAs"] = *sent_as;
  if (const auto sent_id = same_bytes ? sent_payload_id(job.payload_json) : std::nullopt) payload["sentId"] = *sent_id;
  // Until this try asks the service to complete its send, these bytes stand there only where an earlier
  // try of them asked it.
  if (sent_before != file->sha256_hex()) payload["beforeComplete"] = true;
  VEL_CHECK(set_mutation_payload(core.database, job.id, payload.dump()));
  const auto completing = [&]() -> Status {
    if (payload.erase("beforeComplete") == 0) return {};
    return set_mutation_payload(core.database, job.id, payload.dump());
  };

  // What the service holds in the target folder now: a file of the same name may have been made there
  // meanwhile, a job tried before may already have been accepted, and the item an edit replaces may
  // have changed there since both sides last agreed.
  if (!first_try_of_new_file(job)) listings = nullptr;
  std::vector<KossamFile> fetched;
  const std::vector<KossamFile>* kept = listings ? listings->find(parent) : nullptr;
  if (!kept) {
    fetched = VEL_TRY(list_drive_files(core, session, parent));
    if (listings) kept = listings->keep(parent, std::move(fetched));
  }
  const std::vector<KossamFile>& listed = kept ? *kept : fetched;
  const bool same_folder = replaced && replaced->parent_id == parent;
  // An item moved from another folder is not in this listing: it is taken to be still there.
  bool sent = false, replaced_listed = replaced && !same_folder, changed_there = false, name_taken = false;
  // What this job sent before and the file here no longer holds: deleted once the new bytes are sent.
  std::vector<std::string> superseded;
  bool other_bytes_under_name = false;
  for (const auto& entry : listed) {
    // Edited on both sides, the item there is another file: where the service put it under this very
    // name, the name is its own.
    if (entry.display_name == *name && (!replaced || entry.id != replaced->id || edited_on_both_sides)) {
      // The same bytes were accepted before. This job's own earlier bytes (written again here since)
      // are replaced. Other bytes under the name of a new file: the pull stores that item and the next
      // scan keeps this file as a conflicted copy instead of a second one.
      if (entry.sha256 == file->sha256_hex()) sent = true;
      else if (VEL_TRY(earlier_send(entry)))
        superseded.push_back(entry.id);
      else if (!replaced) other_bytes_under_name = true;
      else name_taken = true;
    }
    if (same_folder && entry.id == replaced->id) {
      replaced_listed = true;
      changed_there = replaced->has_agreed_state() &&
                      (entry.sha256.empty() ? entry.size_bytes != replaced->synced_size
                                            : entry.sha256 != replaced->synced_sha256);
    }
  }
  // Edited on both sides: the service's version is no copy of this one, and stays where it is there.
  if (edited_on_both_sides) replaced_listed = false;
  // A conflicted name free here and there, of files and of folders: a copy made in the second another
  // one was (a folder sent aside and removed here since) never shares its name there.
  std::optional<std::vector<KossamFolder>> folders;
  const auto read_folders = [&]() -> Status {
    if (folders) return {};
    auto in_parent = VEL_TRY(list_drive_folders(core, session, parent));
    std::erase_if(in_parent, [&](const KossamFolder& f) { return f.parent_folder_id != parent; });
    folders = std::move(in_parent);
    return {};
  };
  const auto taken = [&](const std::string& candidate) {
    return (*place)->parent.exists(candidate) ||
           std::any_of(listed.begin(), listed.end(), [&](const KossamFile& entry) { return entry.display_name == candidate; }) ||
           (folders && std::any_of(folders->begin(), folders->end(),
                                   [&](const KossamFolder& f) { return f.display_name == candidate; }));
  };
  // An edit in place here meets the change there (a moved one met it above).
  if (replaced && !moved &&
      decide(LocalChange::Edited, changed_there ? ServiceChange::Edited : ServiceChange::Unchanged) == SyncAction::KeepBoth) {
    // Changed on both sides: the local edit is kept under a conflicted name beside the original, which
    // takes the service's version at the pull. The conflicted copy this job sent before a stop, under
    // the name its journal kept, with these bytes, and no stored item standing for it, is its own: the
    // file here takes its name instead. A file of that look that the service's user made is not.
    for (const auto& entry : listed) {
      if (!sent_as || entry.display_name != *sent_as || entry.sha256 != file->sha256_hex() ||
          !is_safe_drive_name(entry.display_name) || (*place)->parent.exists(entry.display_name) ||
          VEL_TRY(read_item(core.database, local_drive_root(core), entry.id)))
        continue;
      VEL_CHECK((*place)->parent.rename_to((*place)->name, (*place)->parent, entry.display_name)
                    .context("keep Kossam conflicted copy"));
      clear_local_identity((*place)->parent, entry.display_name);
      return record_agreed_state(core.database, replaced->id, replaced->synced_sha256, replaced->synced_size,
                                 kEntryGiven);
    }
    VEL_CHECK(read_folders());
    const std::string conflict = VEL_TRY(keep_conflicted_copy((*place)->parent, (*place)->name, *name, taken));
    VEL_CHECK(record_agreed_state(core.database, replaced->id, replaced->synced_sha256, replaced->synced_size,
                                  kEntryGiven));
    // Kept before it goes: after a stop, this name and these bytes there are what proves the copy ours.
    payload["sentAs"] = conflict;
    VEL_CHECK(set_mutation_payload(core.database, job.id, payload.dump()));
    return send_cloud_upload(core, session, parent, conflict, *file, completing);
  }
  if (replaced && name_taken && !sent) {
    // Another file holds the name there (renamed here with its bytes changed): this one is kept beside
    // it under a conflicted name rather than as a second file of that name.
    VEL_CHECK(read_folders());
    const std::string conflict = VEL_TRY(keep_conflicted_copy((*place)->parent, (*place)->name, *name, taken));
    VEL_CHECK(send_cloud_upload(core, session, parent, conflict, *file, completing));
    return delete_replaced_item(core, session, *replaced, replaced_listed);
  }
  // The item no longer holds this name there (deleted, moved or renamed there, or this is a move here):
  // a folder there may hold it now, which keeps it, and the file goes up beside it under a conflicted
  // name, so a file and a folder never share a name there.
  if (replaced && !sent && !(same_folder && replaced_listed && replaced->name == *name)) {
    VEL_CHECK(read_folders());
    if (std::any_of(folders->begin(), folders->end(), [&](const KossamFolder& f) { return f.display_name == *name; }))
      name = VEL_TRY(keep_new_entry_aside(core, job, **place, taken));
  }
  if (!sent && sent_before == file->sha256_hex()) {
    // Accepted before and renamed there since: no item here stands for it yet, so its bytes name it.
    // The file here follows the new name, and the pull takes it as that item. A file made here under
    // that name since (a file or a folder) leaves it where it is: the pull keeps that one as a conflicted
    // copy and moves this one onto the name, as it does for any send it finds renamed there onto a name
    // taken here.
    for (const auto& entry : listed) {
      if (!is_safe_drive_name(entry.display_name) || !VEL_TRY(earlier_send(entry))) continue;
      const bool taken_here = (*place)->parent.exists(entry.display_name);
      if (taken_here && !VEL_TRY(entry_made_here(core, (*place)->parent, parent, entry.display_name))) continue;
      if (!taken_here)
        VEL_CHECK((*place)->parent.rename_to((*place)->name, (*place)->parent, entry.display_name)
                      .context("follow Kossam rename"));
      sent = true;
      break;
    }
  }
  // What this job sent before and the service moved or renamed since; nothing stands for it but the
  // digest the job kept. Moved with the same bytes, the file here follows it where its folder is here,
  // or into a folder made there and never here, which the pull makes; otherwise (renamed, or edited
  // here since) the file here keeps its place and bytes, as a file here moved there does, and that copy
  // goes once this one is sent (or, another file holding its name there, once the scan keeps this one
  // as a conflicted copy).
  if (!sent && sent_before && superseded.empty()) {
    for (const auto& entry : listed)
      if (entry.display_name != *name && VEL_TRY(earlier_send(entry))) superseded.push_back(entry.id);
    // In another folder under its name; renamed there as well, by its bytes alone.
    const auto tree = superseded.empty() ? VEL_TRY(list_drive_tree(core, session)).files : std::vector<KossamFile>();
    for (const bool by_name : {true, false}) {
      if (!superseded.empty() || sent) break;
      for (const auto& entry : tree) {
        if ((by_name && entry.display_name != *name) || entry.folder_id == parent || !VEL_TRY(earlier_send(entry))) continue;
        const LocalChange change_here = *sent_before == file->sha256_hex() ? LocalChange::Unchanged : LocalChange::Edited;
        if (!sent && decide(change_here, ServiceChange::Moved) == SyncAction::FollowServiceMove &&
            is_safe_drive_name(entry.display_name)) {
          auto to = VEL_TRY(local_folder_of(core, entry.folder_id));
          if (to && !to->exists(entry.display_name) &&
              (*place)->parent.rename_to((*place)->name, *to, entry.display_name).ok()) {
            sent = true;
            continue;
          }
          // Onto the name of a file or a folder made in that folder here since (the pull keeps that one as
          // a conflicted copy and moves this one there), or into a folder made there and never here, or
          // removed here (the pull makes it: the move of this send into it is what keeps the removed one),
          // and the file here follows the item into it there. Until then the file here stands where it went
          // up from, bound to that file there.
          if ((to && VEL_TRY(entry_made_here(core, *to, entry.folder_id, entry.display_name))) ||
              (!to && entry.folder_id && VEL_TRY(made_here_by_the_pull(core, *entry.folder_id)))) {
            payload["sentId"] = entry.id;
            VEL_CHECK(set_mutation_payload(core.database, job.id, payload.dump()));
            sent = true;
            continue;
          }
        }
        superseded.push_back(entry.id);
      }
    }
  }
  if (!sent && !other_bytes_under_name) {
    VEL_CHECK(send_cloud_upload(core, session, parent, *name, *file, completing));
    // Beside a folder of its name: should the folder change there before this job is done, only the id
    // tells this send, edited there meanwhile, from a file the service's user made under the name.
    if (beside_a_folder) {
      if (auto id = listed_send_id(core, session, parent, *name, file->sha256_hex())) {
        payload["sentId"] = *id;
        VEL_CHECK(set_mutation_payload(core.database, job.id, payload.dump()));
      }
    }
    if (listings) {
      KossamFile sent_file;
      sent_file.folder_id = parent;
      sent_file.display_name = *name;
      sent_file.size_bytes = static_cast<int64_t>(file->size());
      sent_file.sha256 = file->sha256_hex();
      listings->add_sent(parent, std::move(sent_file));
    }
  }
  // Nothing of this job went up: other bytes hold the name there. The digest stays (a send of an
  // earlier try renamed there is found by it), but that file's deletion there is no deletion of this one.
  if (!sent && other_bytes_under_name && !sent_before) {
    payload["unsent"] = true;
    VEL_CHECK(set_mutation_payload(core.database, job.id, payload.dump()));
  }
  for (const auto& id : superseded) VEL_CHECK(delete_drive_file(core, session, id));
  if (replaced) return delete_replaced_item(core, session, *replaced, replaced_listed);
  return {};
}

// `completing` runs before the service is asked to complete the send: from then on the file may stand there.
Status send_cloud_upload(const DesktopCore& core, const DriveSession& session,
                         const std::optional<std::string>& parent, const std::string& name, const UploadFile& file,
                         const std::function<Status()>& completing) {
  static constexpr DriveCallTexts kCreate{"create Kossam upload", "Kossam upload create returned an error",
                                          "parse Kossam upload create"};
  ordered_json create;
  if (parent) create["folderId"] = *parent;
  create["originalFilename"] = name;
  create["mimeType"] = "application/octet-stream";
  create["sizeBytes"] = file.size();
  create["expectedSha256"] = file.sha256_hex();
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", "/desktop/user/uploads", create.dump(), kCreate));
  auto parsed = read_create_upload_response(reply);
  if (!parsed) return std::move(parsed).error().context(kCreate.parse);
  const UploadSession& upload = parsed->upload;

  std::vector<std::string> failures;
  std::optional<std::string> wasabi_etag, b2_etag;
  auto put = [&](const std::optional<SignedProviderUrl>& target, std::optional<std::string>& etag) {
    if (!target) return;
    auto sent = upload_to_storage_provider(core, target->url, file);
    if (sent)
      etag = std::move(*sent);
    else
      failures.push_back(sent.error().message());
  };
  put(upload.upload_urls.wasabi, wasabi_etag);
  put(upload.upload_urls.b2, b2_etag);
  if (!wasabi_etag && !b2_etag) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
    return Error("Kossam upload failed before cloud storage accepted the file: " + joined);
  }

  static constexpr DriveCallTexts kComplete{"complete Kossam upload", "Kossam upload complete returned an error",
                                            nullptr};
  ordered_json complete{{"sha256", file.sha256_hex()}};
  if (wasabi_etag) complete["wasabi"] = ordered_json{{"etag", *wasabi_etag}};
  if (b2_etag) complete["b2"] = ordered_json{{"etag", *b2_etag}};
  VEL_CHECK(completing());
  VEL_TRY(send_drive_call(core, session, "POST",
                          "/desktop/user/uploads/" + percent_encode_query_value(upload.upload_id) + "/complete",
                          complete.dump(), kComplete));
  return {};
}

Status push_job(const DesktopCore& core, const DriveSession& session, const MutationJob& job, PushListings* listings) {
  switch (job.type) {
    case MutationType::CreateFolder: return push_create_folder(core, session, job);
    case MutationType::Rename: return push_rename(core, session, job);
    case MutationType::Delete: return push_delete(core, session, job);
    case MutationType::Upload: break;
  }
  const auto root = local_drive_root(core);
  const std::filesystem::path path(job.local_path);
  if (is_relay_path(path, root)) return push_relay_file(core, session, job, path);
  return push_cloud_upload(core, session, job, path, listings);
}

}  // namespace

bool rename_undone_here(const DesktopCore& core, const MutationJob& job) {
  if (job.type != MutationType::Rename || !job.item_id) return false;
  auto item = local_item_path(core, *job.item_id);
  if (!item.ok() || !*item || (*item)->local_path == std::filesystem::path(job.local_path)) return false;
  struct stat st {};
  auto target = upload_place(core, job.local_path, "read local Kossam item");
  if (!target.ok() || !*target || (**target).parent.stat_entry((**target).name, st)) return false;
  auto stored = upload_place(core, (*item)->local_path, "read local Kossam item");
  if (!stored.ok() || !*stored || !(**stored).parent.stat_entry((**stored).name, st)) return false;
  const LocalItem& it = **item;
  // By its agreed inode, unless born since: a new entry may have taken the removed one's number.
  if (it.has_agreed_state() && it.local_inode != kEntryGiven.inode && static_cast<uint64_t>(st.st_ino) == it.local_inode &&
      !born_since_agreed((**stored).parent, (**stored).name, it.local_ctime_ns))
    return true;
  return read_local_identity((**stored).parent, (**stored).name) == it.id;
}

Result<bool> deletion_became_edit(const DesktopCore& core, const MutationJob& job) {
  if (job.type != MutationType::Delete || !job.item_id) return false;
  const auto item = VEL_TRY(local_item_path(core, *job.item_id));
  if (!item || item->is_folder) return false;
  // Nothing readable there (its folder gone, say): the scan meets whatever stands there later.
  auto place = upload_place(core, job.local_path, "read local Kossam item");
  struct stat st {};
  if (!place || !*place || !(**place).parent.stat_entry((**place).name, st) ||
      !replaced_by_a_file(core, *item, **place, st))
    return false;
  // The very bytes the entry stood for: the entry put back, which is no change here.
  const auto [digest, size] = version_here(*item);
  auto file = UploadFile::open(**place);
  if (!file) return false;
  if (digest.empty() ? static_cast<int64_t>(file->size()) == size : equals_ascii_folded(file->sha256_hex(), digest))
    return false;
  for (const auto& other : VEL_TRY(list_pending_mutations(core.database)))
    if (other.type == MutationType::Upload && other.item_id == item->id) return true;
  VEL_CHECK(queue_item_edit(core, *item, **place, job));
  return true;
}

const std::vector<KossamFile>* PushListings::find(const std::optional<std::string>& folder_id) const {
  auto found = folders_.find(folder_id);
  return found == folders_.end() ? nullptr : &found->second;
}

const std::vector<KossamFile>* PushListings::keep(const std::optional<std::string>& folder_id,
                                                  std::vector<KossamFile> files) {
  return &(folders_[folder_id] = std::move(files));
}

void PushListings::add_sent(const std::optional<std::string>& folder_id, KossamFile file) {
  if (auto found = folders_.find(folder_id); found != folders_.end()) found->second.push_back(std::move(file));
}

Status push_mutation(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                     PushListings* listings) {
  // A mount lost since the cycle began shows its bare mount point at the job's paths: nothing read there
  // is the drive's (a file the user put there meanwhile is no send of this job), so the job waits for
  // the mount, as the cycle does.
  if (drive_folder_lost(core)) return Error(kDriveFolderUnprovenText);
  if (listings && !first_try_of_new_file(job)) listings->clear();
  Status pushed = push_job(core, session, job, listings);
  if (listings && !pushed) listings->clear();
  return pushed;
}

}  // namespace velmora::core
