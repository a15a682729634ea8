// The queue of local drive changes waiting to be sent (table mutation_jobs) and the sync bookkeeping
// row of sync_state.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/src/db/core_database.h"

namespace velmora::core {

enum class MutationType { Upload = 0, CreateFolder = 1, Rename = 2, Delete = 3 };
enum class MutationState { Pending = 0, Running = 1, Failed = 2, Done = 3 };

const char* mutation_type_text(MutationType type);
const char* mutation_state_text(MutationState state);
// Lenient readers: unknown texts read as upload / pending.
MutationType parse_mutation_type(std::string_view text);
MutationState parse_mutation_state(std::string_view text);

struct MutationJob {
  std::string id;
  std::optional<std::string> item_id;
  MutationType type = MutationType::Upload;
  MutationState state = MutationState::Pending;
  std::string local_path;
  std::optional<std::string> remote_parent_id;
  std::optional<std::string> remote_name;
  std::string payload_json;
  std::optional<std::string> error_message;
};

Result<std::string> enqueue_mutation(const CoreDatabase& database, MutationType type,
                                     const std::optional<std::string>& item_id, const std::filesystem::path& local_path,
                                     const std::optional<std::string>& remote_parent_id,
                                     const std::optional<std::string>& remote_name, const std::string& payload_json);
// Many jobs under one commit, in order, each queued at its own time; stops at the first failure,
// keeping the jobs queued before it. Their ids, in order.
struct NewMutation {
  MutationType type = MutationType::Upload;
  std::optional<std::string> item_id;
  std::filesystem::path local_path;
  std::optional<std::string> remote_parent_id;
  std::optional<std::string> remote_name;
  std::string payload_json = "{}";
  int64_t queued_at = 0;  // unix seconds
};
Result<std::vector<std::string>> enqueue_mutations(const CoreDatabase& database, std::span<const NewMutation> jobs);
// The jobs waiting to be handed out (pending or failed), in the order they were queued, never by the
// time each was queued at.
Result<std::vector<MutationJob>> list_pending_mutations(const CoreDatabase& database);
Status update_mutation_state(const CoreDatabase& database, const std::string& job_id, MutationState state,
                             const std::string& error_message);
Status mark_mutation_running(const CoreDatabase& database, const std::string& job_id);
Status mark_mutation_failed(const CoreDatabase& database, const std::string& job_id, const std::string& message);
Status mark_mutation_done(const CoreDatabase& database, const std::string& job_id);
// Many jobs done under one commit, each taking the store's next sequence in order.
Status mark_mutations_done(const CoreDatabase& database, std::span<const std::string> job_ids);

// Local paths and item ids of every job still waiting (pending, running or failed), and of new files'
// uploads done since the last successful pull: the scan queues nothing for either again. "Since the last pull"
// is told by the store's sequence a job takes when done (`sent_sequence`) against the one the pull
// recorded, never by the clock.
struct WaitingJobKeys {
  std::vector<std::string> local_paths;
  std::vector<std::string> item_ids;
  // (item id, local path) of the waiting jobs that are renames, in the order they were queued.
  std::vector<std::pair<std::string, std::string>> renames;
  // (item id, local path) of every waiting job of an item, in the order they were queued.
  std::vector<std::pair<std::string, std::string>> of_items;
  // (item id, local path) of the uploads that replaced an item (an edit or a move) since the last pull,
  // in none of the lists above.
  std::vector<std::pair<std::string, std::string>> replacements;
  // Local paths of the new files' uploads not done yet (waiting, running or failed), also in local_paths.
  std::vector<std::string> new_file_sends;
};
Result<WaitingJobKeys> list_waiting_job_keys(const CoreDatabase& database);
// (local path, payload) of every new-file upload done since the last successful pull.
Result<std::vector<std::pair<std::string, std::string>>> list_unlisted_uploads(const CoreDatabase& database);
// An upload that replaced an item (an edit or a move) done since the last successful pull.
struct SentReplacement {
  std::string item_id;  // the item it replaced
  std::string local_path;
  std::string payload_json;
};
Result<std::vector<SentReplacement>> list_unlisted_replacements(const CoreDatabase& database);
// The payload of every upload done under `name` (a new file, an edit or a move), whenever it was sent.
Result<std::vector<std::string>> list_uploads_sent_as(const CoreDatabase& database, const std::string& name);
// Renames sent since the last successful pull, oldest first: the item id and the path it was renamed to.
Result<std::vector<std::pair<std::string, std::string>>> list_unlisted_renames(const CoreDatabase& database);
// Also marks the job running: an upload's payload is written just before its bytes are sent, so a stop
// from then on leaves it interrupted, and the next try asks the service what it holds first.
Status set_mutation_payload(const CoreDatabase& database, const std::string& job_id, const std::string& payload_json);
// The payload of a new file's upload done since the last successful pull, from `local_path`, kept anew
// (its state stays): what the push does with that send there afterwards is in its journal first.
Status set_unlisted_upload_payload(const CoreDatabase& database, const std::string& local_path,
                                   const std::string& payload_json);
// Where a job put its entry when that is not where it was queued for (a rename onto a taken name), and
// the name it gives it there when that changed too.
Status set_mutation_local_path(const CoreDatabase& database, const std::string& job_id, const std::string& local_path,
                               const std::optional<std::string>& remote_name = std::nullopt);
// A file sent since the last successful pull, kept aside here by the program itself under another name:
// its send follows it from `from` to `to`, so the scan sends nothing again and the pull finds it there.
Status move_unlisted_upload(const CoreDatabase& database, const std::string& from, const std::string& to);
// A folder here renamed by the program itself: the jobs still waiting for what it holds follow it.
Status move_waiting_mutations_below(const CoreDatabase& database, const std::filesystem::path& from,
                                    const std::filesystem::path& to);
// A folder the pull moved here after the service: the uploads done below it since the last successful
// pull (new files, edits and moves) follow it, so the scan sends none of them again and the pull finds them.
Status move_unlisted_uploads_below(const CoreDatabase& database, const std::filesystem::path& from,
                                   const std::filesystem::path& to);
// Deletions waiting at `path`, queued before the entry that took their item's place there: they go to
// the end of the queue, after it, so the push sends them once it was sent.
Status move_deletions_after(const CoreDatabase& database, const std::string& path);
// A job that cannot succeed any more (its item left the store): done, its failure text kept.
Status close_mutation(const CoreDatabase& database, const std::string& job_id, const std::string& message);

// The failure text a job left running at a stop carries, so its push first asks the service what
// it already holds.
inline constexpr const char* kInterruptedMutation = "interrupted";

// Start-up: a job left running by a stopped program goes back to pending so the queue hands it out again.
Status requeue_running_mutations(const CoreDatabase& database);

// Records the time (shown in the status) and that the pull listed every job done so far.
Status mark_sync_successful(const CoreDatabase& database);
// RFC 3339 text (UTC, "+00:00") of the last successful sync; none when there was none.
Result<std::optional<std::string>> read_last_successful_sync(const CoreDatabase& database);

}  // namespace velmora::core
