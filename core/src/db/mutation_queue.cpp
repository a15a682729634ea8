// Adds, lists and updates mutation jobs, and records the time of the last successful sync.
#include "core/src/db/mutation_queue.h"

#include "base/clock.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/src/db/checked_columns.h"
#include "core/src/db/write_batch.h"

namespace velmora::core {

// These words are what the type column holds, and parse_mutation_type turns them back. The queries
// below also spell 'upload', 'rename' and 'delete' out, so changing a word here means changing it
// there and in rows already stored.
const char* mutation_type_text(MutationType type) {
  switch (type) {
    case MutationType::Upload: return "upload";
    case MutationType::CreateFolder: return "create_folder";
    case MutationType::Rename: return "rename";
    case MutationType::Delete: return "delete";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // still warn when a new type has no case.
  return "upload";
}

// The state column's words. The queries below test them as literals, and enqueue_mutations binds
// "pending" by itself, so the spellings must stay in step.
const char* mutation_state_text(MutationState state) {
  switch (state) {
    case MutationState::Pending: return "pending";
    case MutationState::Running: return "running";
    case MutationState::Failed: return "failed";
    case MutationState::Done: return "done";
  }
  return "pending";
}

// The match is exact and never fails: text that is none of the three words, "Rename" with a
// capital for instance, comes back as Upload.
MutationType parse_mutation_type(std::string_view text) {
  if (text == "create_folder") return MutationType::CreateFolder;
  if (text == "rename") return MutationType::Rename;
  if (text == "delete") return MutationType::Delete;
  return MutationType::Upload;
}

// Unknown text falls back to Pending, so reading a row cannot fail on its state word.
MutationState parse_mutation_state(std::string_view text) {
  if (text == "done") return MutationState::Done;
  if (text == "failed") return MutationState::Failed;
  if (text == "running") return MutationState::Running;
  return MutationState::Pending;
}

namespace {

// Column order of the pending-job query; every column is read for its exact storage class.
Result<MutationJob> read_mutation_row(const sql::Statement& row) {
  MutationJob job;
  // The numbers are positions in the SELECT of list_pending_mutations. A column added or moved
  // there has to be moved here too.
  job.id = VEL_TRY(sql::text_column(row, 0));
  job.item_id = VEL_TRY(sql::optional_text_column(row, 1));
  job.type = parse_mutation_type(VEL_TRY(sql::text_column(row, 2)));
  job.state = parse_mutation_state(VEL_TRY(sql::text_column(row, 3)));
  job.local_path = VEL_TRY(sql::text_column(row, 4));
  job.remote_parent_id = VEL_TRY(sql::optional_text_column(row, 5));
  job.remote_name = VEL_TRY(sql::optional_text_column(row, 6));
  job.payload_json = VEL_TRY(sql::text_column(row, 7));
  std::string message = VEL_TRY(sql::text_column(row, 8));
  // The column holds '' for a job without an error, as enqueue_mutations writes it. The field is
  // then left unset instead of holding an empty text.
  if (!message.empty()) job.error_message = std::move(message);
  return job;
}

}  // namespace

Result<std::string> enqueue_mutation(const CoreDatabase& database, MutationType type,
                                     const std::optional<std::string>& item_id, const std::filesystem::path& local_path,
                                     const std::optional<std::string>& remote_parent_id,
                                     const std::optional<std::string>& remote_name, const std::string& payload_json) {
  // A single job goes through the batch path as a span of one, so both ways of queueing write the
  // same row. Its queue time is taken here, while batch callers bring their own.
  const NewMutation job{type, item_id, local_path, remote_parent_id, remote_name, payload_json, unix_seconds_now()};
  auto ids = VEL_TRY(enqueue_mutations(database, std::span(&job, 1)));
  // The batch gives one id for each job or an error, so after one job the front element exists.
  return std::move(ids.front());
}

// Returns the new ids in the order of the jobs. An empty span gives an empty list without opening
// a connection. If any row fails, the caller gets the error and none of the ids gathered so far.
Result<std::vector<std::string>> enqueue_mutations(const CoreDatabase& database, std::span<const NewMutation> jobs) {
  std::vector<std::string> ids;
  if (jobs.empty()) return ids;
  ids.reserve(jobs.size());
  Status written = database.with_connection([&](sqlite3* conn) -> Status {
    return sql::run_keeping_prefix(conn, "commit local mutations", [&]() -> Status {
      // One prepared statement serves every job. Parameter 9 fills both created_at and updated_at,
      // so a new row starts with the two equal.
      auto stmt = VEL_TRY(sql::prepare_kept(conn,
          "INSERT INTO mutation_jobs (id, item_id, type, state, local_path, remote_parent_id, remote_name, "
          "payload_json, error_message, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '', ?9, ?9)"));
      for (const NewMutation& job : jobs) {
        std::string id = new_uuid_v4();
        // Paths are stored in the same converted form that move_mutations_below gives its
        // prefixes. Converting differently in one place would stop the two from matching.
        const std::string path_text = to_lossy_utf8(job.local_path.string());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so from
        // the second job on this must come before the binds.
        VEL_CHECK(stmt.reset());
        VEL_CHECK(stmt.bind(1, id));
        VEL_CHECK(stmt.bind(2, job.item_id));
        VEL_CHECK(stmt.bind(3, mutation_type_text(job.type)));
        VEL_CHECK(stmt.bind(4, "pending"));
        VEL_CHECK(stmt.bind(5, path_text));
        VEL_CHECK(stmt.bind(6, job.remote_parent_id));
        VEL_CHECK(stmt.bind(7, job.remote_name));
        VEL_CHECK(stmt.bind(8, job.payload_json));
        VEL_CHECK(stmt.bind(9, job.queued_at));
        VEL_CHECK(stmt.run());
        ids.push_back(std::move(id));
      }
      return {};
    });
  });
  if (!written) return std::move(written).error().context("enqueue local mutation");
  return ids;
}

// Gives the jobs still to be sent: pending ones and failed ones, which stay in their old place in
// the order. Running jobs are left out until requeue_running_mutations makes them pending again.
Result<std::vector<MutationJob>> list_pending_mutations(const CoreDatabase& database) {
  return database.with_read_connection([](sqlite3* conn) -> Result<std::vector<MutationJob>> {
    // In the order queued: each new row takes a rowid above every row the table holds, where a clock set
    // back would put a later job's time before an earlier one's.
    auto stmt = sql::prepare_kept(conn,
        "SELECT id, item_id, type, state, local_path, remote_parent_id, remote_name, payload_json, error_message "
        "FROM mutation_jobs WHERE state IN ('pending', 'failed') ORDER BY rowid");
    if (!stmt) return std::move(stmt).error().context("prepare pending mutations");
    std::vector<MutationJob> jobs;
    bool first = true;
    while (true) {
      auto row = stmt->step();
      // The first step is where the query starts to run, so its failure is reported as a query
      // error and a later one as a read error.
      if (!row) return std::move(row).error().context(first ? "query pending mutations" : "read pending mutations");
      first = false;
      // A step has three outcomes: an error, handled above, false when no rows are left, and true
      // when a row is ready to be read.
      if (!*row) break;
      auto job = read_mutation_row(*stmt);
      if (!job) return std::move(job).error().context("read pending mutations");
      jobs.push_back(std::move(job).value());
    }
    return jobs;
  });
}

// Every state change of a single job comes through here. Pending, Running and Failed need one
// UPDATE; Done also gives the job a sequence number, which the queries for unlisted jobs compare
// with pulled_sequence.
Status update_mutation_state(const CoreDatabase& database, const std::string& job_id, MutationState state,
                             const std::string& error_message) {
  int64_t now = unix_seconds_now();
  // Shared by both branches below. It always overwrites error_message, so passing an empty text
  // clears the message of an earlier failure.
  const auto write = [&](sqlite3* conn) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "UPDATE mutation_jobs SET state = ?1, error_message = ?2, updated_at = ?3 WHERE id = ?4"));
    VEL_CHECK(stmt.bind(1, mutation_state_text(state)));
    VEL_CHECK(stmt.bind(2, error_message));
    VEL_CHECK(stmt.bind(3, now));
    VEL_CHECK(stmt.bind(4, job_id));
    return stmt.run();
  };
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    if (state != MutationState::Done) return write(conn);
    // A job done takes the store's next sequence, which orders the journal of what was sent: a clock
    // set back or forward cannot move it before or after a pull.
    return sql::run_keeping_prefix(conn, "update mutation state", [&]() -> Status {
      // The counter must rise before the job copies it. With job_sequence and pulled_sequence both
      // at 7, the job gets 8, and 8 > 7 marks it as not yet listed by a pull. Copied first, it
      // would get 7 and drop out of those queries at once.
      auto next = VEL_TRY(sql::prepare_kept(conn, "UPDATE sync_state SET job_sequence = job_sequence + 1 WHERE id = 1"));
      VEL_CHECK(next.run());
      VEL_CHECK(write(conn));
      // Reads the counter back from the table instead of carrying it in a variable, so it has to
      // stay after the increment.
      auto mark = VEL_TRY(sql::prepare_kept(conn, "UPDATE mutation_jobs SET sent_sequence = "
                                             "(SELECT job_sequence FROM sync_state WHERE id = 1) WHERE id = ?1"));
      VEL_CHECK(mark.bind(1, job_id));
      return mark.run();
    });
  });
  return std::move(updated).context("update mutation state");
}

// The empty message wipes the text left by a former failed try.
Status mark_mutation_running(const CoreDatabase& database, const std::string& job_id) {
  return update_mutation_state(database, job_id, MutationState::Running, "");
}
// The job stays in list_pending_mutations with its message, so it is offered for sending again.
Status mark_mutation_failed(const CoreDatabase& database, const std::string& job_id, const std::string& message) {
  return update_mutation_state(database, job_id, MutationState::Failed, message);
}
// Does for many jobs what mark_mutation_done does for one, with one timestamp for all. The order
// of the ids matters: each gets its own, higher sequence, and list_unlisted_renames sorts by it.
Status mark_mutations_done(const CoreDatabase& database, std::span<const std::string> job_ids) {
  if (job_ids.empty()) return {};
  const int64_t now = unix_seconds_now();
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    return sql::run_keeping_prefix(conn, "update mutation state", [&]() -> Status {
      auto next = VEL_TRY(sql::prepare_kept(conn, "UPDATE sync_state SET job_sequence = job_sequence + 1 WHERE id = 1"));
      auto mark = VEL_TRY(sql::prepare_kept(conn,
          "UPDATE mutation_jobs SET state = 'done', error_message = '', updated_at = ?1, "
          "sent_sequence = (SELECT job_sequence FROM sync_state WHERE id = 1) WHERE id = ?2"));
      // The counter goes up once for each id, not once for the batch. Starting from 4, three ids
      // get 5, 6 and 7. An id given twice keeps the later number.
      for (const auto& id : job_ids) {
        VEL_CHECK(next.reset());
        VEL_CHECK(next.run());
        VEL_CHECK(mark.reset());
        VEL_CHECK(mark.bind(1, now));
        VEL_CHECK(mark.bind(2, id));
        VEL_CHECK(mark.run());
      }
      return {};
    });
  });
  return std::move(updated).context("update mutation state");
}
// The empty message sets a job that was sent apart from one ended by close_mutation;
// list_unlisted_renames looks for exactly that.
Status mark_mutation_done(const CoreDatabase& database, const std::string& job_id) {
  return update_mutation_state(database, job_id, MutationState::Done, "");
}

Result<WaitingJobKeys> list_waiting_job_keys(const CoreDatabase& database) {
  return database.with_read_connection([](sqlite3* conn) -> Result<WaitingJobKeys> {
    // An upload sent since the last finished pull counts too: until a pull lists the new item, its
    // file is unknown here, and a stop in between must not send it twice. One that replaced an item
    // is read apart, in the same pass.
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(conn, "SELECT local_path, item_id, type, state FROM mutation_jobs "
                                               "WHERE state IN ('pending', 'running', 'failed') OR "
                                               "(state = 'done' AND type = 'upload' AND sent_sequence > "
                                               "(SELECT pulled_sequence FROM sync_state WHERE id = 1)) "
                                               "ORDER BY rowid"),
                            "prepare waiting mutations");
    // One pass sorts each row into several lists. A waiting rename of an item goes into
    // local_paths, of_items, renames and item_ids. A waiting upload without an item goes into
    // local_paths and new_file_sends. A finished upload without an item goes into local_paths
    // alone.
    WaitingJobKeys keys;
    while (VEL_TRY_CTX(stmt.step(), "read waiting mutations")) {
      auto path = VEL_TRY_CTX(sql::text_column(stmt, 0), "read waiting mutations");
      auto item = VEL_TRY_CTX(sql::optional_text_column(stmt, 1), "read waiting mutations");
      const bool done = VEL_TRY_CTX(sql::text_column(stmt, 3), "read waiting mutations") == "done";
      // The query lets in done rows only when they are uploads, so done together with an item id
      // means a replacement already sent.
      if (item && done) {
        // Both texts are moved away here, so the loop must go on to the next row; the lines below
        // would read emptied values.
        keys.replacements.emplace_back(std::move(*item), std::move(path));
        continue;
      }
      // The path is moved into this list first, and the lists below copy it back from there.
      // Nothing may use path after this line.
      keys.local_paths.push_back(std::move(path));
      if (!item && !done && VEL_TRY_CTX(sql::text_column(stmt, 2), "read waiting mutations") == "upload")
        keys.new_file_sends.push_back(keys.local_paths.back());
      if (!item) continue;
      keys.of_items.emplace_back(*item, keys.local_paths.back());
      if (VEL_TRY_CTX(sql::text_column(stmt, 2), "read waiting mutations") == "rename")
        keys.renames.emplace_back(*item, keys.local_paths.back());
      // Moving the id comes last because of_items and renames still copy it above.
      keys.item_ids.push_back(std::move(*item));
    }
    return keys;
  });
}

namespace {

// Two text columns of each row of a query over the jobs, read on the read connection.
Result<std::vector<std::pair<std::string, std::string>>> read_text_pairs(const CoreDatabase& database, const char* query,
                                                                        const char* prepare_text, const char* read_text) {
  // Column 0 becomes first and column 1 second, so the order in the caller's SELECT decides what a
  // pair means. The two texts passed in name the caller's query in any error.
  return database.with_read_connection([&](sqlite3* conn) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(conn, query), prepare_text);
    std::vector<std::pair<std::string, std::string>> out;
    while (VEL_TRY_CTX(stmt.step(), read_text)) {
      auto first = VEL_TRY_CTX(sql::text_column(stmt, 0), read_text);
      auto second = VEL_TRY_CTX(sql::text_column(stmt, 1), read_text);
      out.emplace_back(std::move(first), std::move(second));
    }
    return out;
  });
}

}  // namespace

// Pairs of local path and payload for new files sent since the last finished pull. A null item_id
// marks a new file; uploads that replaced an item come from list_unlisted_replacements, so no job
// is in both lists.
Result<std::vector<std::pair<std::string, std::string>>> list_unlisted_uploads(const CoreDatabase& database) {
  return read_text_pairs(database,
                         "SELECT local_path, payload_json FROM mutation_jobs "
                         "WHERE state = 'done' AND type = 'upload' AND item_id IS NULL AND "
                         "sent_sequence > (SELECT pulled_sequence FROM sync_state WHERE id = 1)",
                         "prepare sent uploads", "read sent uploads");
}

// Unlike the lists around it, this one does not look at pulled_sequence: it finds every finished
// upload under the name still in the table, new file or replacement, even if a pull has come
// since.
Result<std::vector<std::string>> list_uploads_sent_as(const CoreDatabase& database, const std::string& name) {
  return database.with_read_connection([&](sqlite3* conn) -> Result<std::vector<std::string>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(conn, "SELECT payload_json FROM mutation_jobs "
                                               "WHERE state = 'done' AND type = 'upload' AND remote_name = ?1"),
                            "prepare uploads sent under a name");
    VEL_CHECK(stmt.bind(1, name));
    std::vector<std::string> out;
    while (VEL_TRY_CTX(stmt.step(), "read uploads sent under a name"))
      out.push_back(VEL_TRY_CTX(sql::text_column(stmt, 0), "read uploads sent under a name"));
    return out;
  });
}

// Pairs of item id and local path, in the order the renames were finished. For an item renamed
// twice, the later path therefore comes last. Renames closed with a message are left out.
Result<std::vector<std::pair<std::string, std::string>>> list_unlisted_renames(const CoreDatabase& database) {
  return read_text_pairs(database,
                         "SELECT item_id, local_path FROM mutation_jobs "
                         "WHERE state = 'done' AND type = 'rename' AND item_id IS NOT NULL AND error_message = '' AND "
                         "sent_sequence > (SELECT pulled_sequence FROM sync_state WHERE id = 1) ORDER BY sent_sequence",
                         "prepare sent renames", "read sent renames");
}

// The counterpart of list_unlisted_uploads for uploads that carry an item id. The query sets no
// order, so callers cannot count on one.
Result<std::vector<SentReplacement>> list_unlisted_replacements(const CoreDatabase& database) {
  return database.with_read_connection([](sqlite3* conn) -> Result<std::vector<SentReplacement>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(conn, "SELECT item_id, local_path, payload_json FROM mutation_jobs "
                                               "WHERE state = 'done' AND type = 'upload' AND item_id IS NOT NULL AND "
                                               "sent_sequence > (SELECT pulled_sequence FROM sync_state WHERE id = 1)"),
                            "prepare sent replacements");
    std::vector<SentReplacement> out;
    while (VEL_TRY_CTX(stmt.step(), "read sent replacements")) {
      SentReplacement sent;
      sent.item_id = VEL_TRY_CTX(sql::text_column(stmt, 0), "read sent replacements");
      sent.local_path = VEL_TRY_CTX(sql::text_column(stmt, 1), "read sent replacements");
      sent.payload_json = VEL_TRY_CTX(sql::text_column(stmt, 2), "read sent replacements");
      out.push_back(std::move(sent));
    }
    return out;
  });
}

// Besides storing the payload this sets the job to running, which takes it out of
// list_pending_mutations. Should work stop there, requeue_running_mutations makes it pending again
// and leaves the payload in place.
Status set_mutation_payload(const CoreDatabase& database, const std::string& job_id, const std::string& payload_json) {
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "UPDATE mutation_jobs SET payload_json = ?1, state = 'running' WHERE id = ?2"));
    VEL_CHECK(stmt.bind(1, payload_json));
    VEL_CHECK(stmt.bind(2, job_id));
    return stmt.run();
  });
  return std::move(updated).context("update mutation payload");
}

// Finds the job by path, not by id, with the same conditions as list_unlisted_uploads. If several
// such uploads share the path, all of them take the payload.
Status set_unlisted_upload_payload(const CoreDatabase& database, const std::string& local_path,
                                   const std::string& payload_json) {
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "UPDATE mutation_jobs SET payload_json = ?1 "
                                                "WHERE state = 'done' AND type = 'upload' AND item_id IS NULL AND "
                                                "local_path = ?2 AND "
                                                "sent_sequence > (SELECT pulled_sequence FROM sync_state WHERE id = 1)"));
    VEL_CHECK(stmt.bind(1, payload_json));
    VEL_CHECK(stmt.bind(2, local_path));
    return stmt.run();
  });
  return std::move(updated).context("update sent upload payload");
}

Status set_mutation_local_path(const CoreDatabase& database, const std::string& job_id, const std::string& local_path,
                               const std::optional<std::string>& remote_name) {
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(
        conn, "UPDATE mutation_jobs SET local_path = ?1, remote_name = COALESCE(?3, remote_name) WHERE id = ?2"));
    VEL_CHECK(stmt.bind(1, local_path));
    VEL_CHECK(stmt.bind(2, job_id));
    // With no name given, COALESCE keeps the stored remote_name. With "b.txt" given, that replaces
    // it.
    VEL_CHECK(stmt.bind(3, remote_name));
    return stmt.run();
  });
  return std::move(updated).context("update mutation path");
}

// Puts the waiting deletions of this exact path behind every job queued so far. Since
// list_pending_mutations goes by rowid, they are then handed out last. Running deletions are not
// touched.
Status move_deletions_after(const CoreDatabase& database, const std::string& path) {
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    return sql::run_keeping_prefix(conn, "move deletions", [&]() -> Status {
      auto find = VEL_TRY(sql::prepare_kept(conn, "SELECT id FROM mutation_jobs WHERE type = 'delete' AND "
                                                  "state IN ('pending', 'failed') AND local_path = ?1 ORDER BY rowid"));
      VEL_CHECK(find.bind(1, path));
      // The ids are gathered before anything is changed. Changing rowids while a query walks the
      // table in rowid order could make it meet a moved row again.
      std::vector<std::string> ids;
      while (VEL_TRY(find.step())) ids.push_back(VEL_TRY(sql::text_column(find, 0)));
      // One at a time: each takes a rowid above every row's, as a new job does.
      auto move = VEL_TRY(sql::prepare_kept(
          conn, "UPDATE mutation_jobs SET rowid = (SELECT MAX(rowid) FROM mutation_jobs) + 1 WHERE id = ?1"));
      // The ids come in rowid order, so the deletions keep their order among themselves. With
      // deletions at rowids 3 and 5 and a highest rowid of 9, they move to 10 and 11.
      for (const auto& id : ids) {
        VEL_CHECK(move.reset());
        VEL_CHECK(move.bind(1, id));
        VEL_CHECK(move.run());
      }
      return {};
    });
  });
  return std::move(updated).context("move waiting deletions");
}

// There is no test on item_id, so new files and replacements both follow the move, as long as no
// pull has finished since they were sent.
Status move_unlisted_upload(const CoreDatabase& database, const std::string& from, const std::string& to) {
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "UPDATE mutation_jobs SET local_path = ?2 "
                                                "WHERE state = 'done' AND type = 'upload' AND local_path = ?1 AND "
                                                "sent_sequence > (SELECT pulled_sequence FROM sync_state WHERE id = 1)"));
    VEL_CHECK(stmt.bind(1, from));
    VEL_CHECK(stmt.bind(2, to));
    return stmt.run();
  });
  return std::move(updated).context("update sent upload path");
}

namespace {

// The jobs `which` names whose paths lie below `from` take them below `to`.
Status move_mutations_below(const CoreDatabase& database, const std::filesystem::path& from,
                            const std::filesystem::path& to, const char* which) {
  // The closing slash limits the match to what lies inside the folder: "docs/" does not match
  // "docs2/a.txt", nor a job whose path is "docs" itself.
  const std::string old_prefix = to_lossy_utf8(from.string()) + "/";
  const std::string new_prefix = to_lossy_utf8(to.string()) + "/";
  // The condition in which is pasted into the SQL and followed by AND, so it must be fixed text
  // with no bare OR at its top level. With one, the path test would bind only to the last part and
  // rows outside the folder would change.
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    // Compared by bytes: a path may hold the characters LIKE would read as patterns.
    auto stmt = VEL_TRY(sql::prepare_kept(conn,
        std::string("UPDATE mutation_jobs SET local_path = ?2 || CAST(substr(CAST(local_path AS BLOB), length(CAST(?1 AS BLOB)) + 1) AS TEXT) "
                    "WHERE ") + which + " AND "
        "substr(CAST(local_path AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)"));
    // Moving "a/b" to "c" binds "a/b/" and "c/". The old prefix is 4 bytes long, so "a/b/x.txt" is
    // cut from byte 5, leaving "x.txt", and becomes "c/x.txt".
    VEL_CHECK(stmt.bind(1, old_prefix));
    VEL_CHECK(stmt.bind(2, new_prefix));
    return stmt.run();
  });
  return std::move(updated).context("update mutation paths");
}

}  // namespace

// Running jobs are included here, though list_pending_mutations leaves them out, so a job under
// way also has its stored path changed.
Status move_waiting_mutations_below(const CoreDatabase& database, const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  return move_mutations_below(database, from, to, "state IN ('pending', 'running', 'failed')");
}

// Takes only finished uploads that no pull has followed. Other finished jobs, and uploads a pull
// has already covered, keep the path they were sent with.
Status move_unlisted_uploads_below(const CoreDatabase& database, const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  return move_mutations_below(database, from, to,
                              "state = 'done' AND type = 'upload' AND "
                              "sent_sequence > (SELECT pulled_sequence FROM sync_state WHERE id = 1)");
}

// Ends a job as done but keeps a reason in error_message. It takes a sequence like any done job,
// while a message that is not empty keeps a closed rename out of list_unlisted_renames.
Status close_mutation(const CoreDatabase& database, const std::string& job_id, const std::string& message) {
  return update_mutation_state(database, job_id, MutationState::Done, message);
}

// Takes every running row, whoever set it, so it belongs at a moment when no job is being worked
// on. A job still under way would be listed as pending and could be sent a second time.
Status requeue_running_mutations(const CoreDatabase& database) {
  Status updated = database.with_connection([](sqlite3* conn) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "UPDATE mutation_jobs SET state = 'pending', error_message = ?1 WHERE state = 'running'"));
    VEL_CHECK(stmt.bind(1, kInterruptedMutation));
    return stmt.run();
  });
  return std::move(updated).context("requeue interrupted mutations");
}

// Ends the time in which finished jobs count as unlisted. With job_sequence at 8, pulled_sequence
// becomes 8, so a job numbered 8 no longer passes the greater-than test, and the next one done
// gets 9 and does.
Status mark_sync_successful(const CoreDatabase& database) {
  int64_t now = unix_seconds_now();
  Status updated = database.with_connection([&](sqlite3* conn) -> Status {
    // The time is only shown; what this pull listed is told by the sequence: every job done before it.
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "UPDATE sync_state SET last_full_sync_at = ?1, last_successful_sync_at = ?1, "
                                           "pulled_sequence = job_sequence WHERE id = 1"));
    VEL_CHECK(stmt.bind(1, now));
    return stmt.run();
  });
  return std::move(updated).context("mark successful Kossam sync");
}

Result<std::optional<std::string>> read_last_successful_sync(const CoreDatabase& database) {
  auto value = database.with_read_connection([](sqlite3* conn) -> Result<int64_t> {
    auto stmt = VEL_TRY(sql::prepare_kept(conn, "SELECT last_successful_sync_at FROM sync_state WHERE id = 1"));
    bool has_row = VEL_TRY(stmt.step());
    // The row with id 1 is expected to exist, so its absence is an error and not the same as
    // having no sync yet.
    if (!has_row) return Error("Query returned no rows");
    return sql::integer_column(stmt, 0);
  });
  if (!value) return std::move(value).error().context("read last successful Kossam sync");
  // Zero or less stands for no successful sync and gives an empty optional, so callers can tell it
  // from a failed read and no date around 1970 is formatted.
  if (*value <= 0) return std::optional<std::string>();
  return format_rfc3339_utc(*value);
}

}  // namespace velmora::core
