// The core handle and the operations that change or read the core state directly.
#include "core/src/runtime/desktop_core.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/utf8.h"
#include "core/src/auth/stored_login.h"
#include "core/src/db/mutation_queue.h"

namespace velmora::core {
namespace {

// The core's HTTP clients carry the client's defaults; failing to make one is fatal.
std::shared_ptr<HttpClient> make_http_client() {
  auto client = HttpClient::create();
  if (!client) {
    std::fprintf(stderr, "failed to create HTTP client: %s\n", client.error().full().c_str());
    std::abort();
  }
  return std::make_shared<HttpClient>(std::move(client).value());
}

}  // namespace

DesktopCore::DesktopCore(CoreConfig cfg, DeviceIdentity id, DeviceSigningKey key, CoreDatabase db, CoreState initial)
    : CoreStateCell(std::move(initial)),
      config(std::move(cfg)),
      identity(std::move(id)),
      device_api{config.api_base_url, make_http_client()},
      auth_api{config.api_base_url, make_http_client()},
      stored_login_path(config.data_dir / kStoredLoginFileName),
      http(make_http_client()),
      signing_key(std::move(key)),
      database(std::move(db)) {}

CoreState initial_core_state(const std::optional<StoredLogin>& stored_login) {
  CoreState state;
  state.stored_login = stored_login;
  if (!stored_login) {
    state.auth_state = AuthState::MissingLogin;
    state.message = "Sign in to start Kossam sync.";
  } else if (login_is_fresh(*stored_login)) {
    state.auth_state = AuthState::RegisteringDevice;
    state.message = "Login restored. Kossam session is ready to refresh.";
  } else {
    state.auth_state = AuthState::SessionExpired;
    state.message = "Login expired. Refreshing is required before sync.";
  }
  return state;
}

void pause_core_sync(const CoreStateCell& core) {
  core.with_state([](CoreState& s) {
    s.sync_state = SyncState::Paused;
    s.message = "Kossam sync is paused.";
  });
}

void resume_core_sync(const CoreStateCell& core) {
  core.with_state([](CoreState& s) {
    s.sync_state = SyncState::Idle;
    s.message = "Kossam sync is ready.";
  });
}

// The file changes under the state lock (local disk only, no network), so that a login refresh that
// compares and stores under the same lock can never write back a login that was just replaced.
Status store_login(const DesktopCore& core, const StoredLogin& session) {
  return core.with_state([&](CoreState& s) -> Status {
    VEL_CHECK(save_stored_login(core.stored_login_path, session, core.config.data_protection_key_file));
    s.stored_login = session;
    ++s.login_generation;
    s.login_refresh_required = false;
    s.drive_session.reset();
    s.auth_state = AuthState::RegisteringDevice;
    s.active_jobs = 0;
    s.message = "Login received. Device registration is ready.";
    return {};
  });
}

Status sign_out(const DesktopCore& core) {
  return core.with_state([&](CoreState& s) -> Status {
    // Copies that a killed write of the login left go even when the login itself cannot.
    (void)remove_atomic_write_leftovers(core.stored_login_path);
    VEL_CHECK(clear_stored_login(core.stored_login_path));
    s.stored_login.reset();
    ++s.login_generation;
    s.login_refresh_required = false;
    s.drive_session.reset();
    s.sync_state = SyncState::Idle;
    s.auth_state = AuthState::MissingLogin;
    s.active_jobs = 0;
    s.message = "Signed out of Velmora AI desktop.";
    return {};
  });
}

namespace {

Result<int64_t> single_count(sqlite3* conn, const char* query) {
  auto stmt = VEL_TRY(sql::prepare_kept(conn, query));
  bool row = VEL_TRY(stmt.step());
  if (!row) return Error("Query returned no rows");
  return stmt.column_int(0);
}

Result<uint32_t> as_count(Result<int64_t> count, const char* context) {
  if (!count) return std::move(count).error().context(context);
  if (*count < 0 || *count > UINT32_MAX) return Error("count out of range").context(context);
  return static_cast<uint32_t>(*count);
}

}  // namespace

Result<uint32_t> count_files(const CoreDatabase& database) {
  return as_count(database.with_read_connection([](sqlite3* conn) {
                    return single_count(conn, "SELECT COUNT(*) FROM items WHERE deleted = 0 AND is_folder = 0");
                  }),
                  "count Kossam files");
}

Result<uint32_t> count_items(const CoreDatabase& database) {
  return as_count(database.with_read_connection([](sqlite3* conn) -> Result<int64_t> {
                    // The count the triggers keep; naming `items` makes a missing table fail here as the scan would.
                    if (auto kept = sql::prepare_kept(conn, "SELECT live FROM item_live_count WHERE id = 1 AND "
                                                       "(SELECT 1 FROM items LIMIT 0) IS NULL");
                        kept.ok()) {
                      if (auto row = kept->step(); row.ok() && *row) return kept->column_int(0);
                    }
                    return single_count(conn, "SELECT COUNT(*) FROM items WHERE deleted = 0");
                  }),
                  "count Kossam items");
}

std::filesystem::path local_drive_root(const DesktopCore& core) { return local_drive_root(core.config); }

std::optional<DriveSession> current_drive_session(const CoreStateCell& core) {
  return core.with_state([](CoreState& s) -> std::optional<DriveSession> {
    if (s.drive_session && drive_session_is_current(s.drive_session->expires_at)) return s.drive_session;
    return std::nullopt;
  });
}

Result<CoreStatus> read_core_status(const DesktopCore& core) {
  // The state lock is held across the database reads: lock order is state, then database. The reads
  // go to the read connection, so a long write elsewhere never makes the status wait.
  return core.with_state([&](CoreState& s) -> Result<CoreStatus> {
    CoreStatus status;
    if (s.auth_state == AuthState::SessionValid && s.drive_session &&
        drive_session_is_current(s.drive_session->expires_at)) {
      status.auth_state = AuthState::SessionValid;
      status.authenticated = true;
    } else if (!s.stored_login) {
      status.auth_state = s.auth_state;
      status.authenticated = false;
    } else if (login_is_fresh(*s.stored_login) && !s.login_refresh_required) {
      status.auth_state = AuthState::RegisteringDevice;
      status.authenticated = true;
    } else {
      status.auth_state = s.auth_state;
      status.authenticated = false;
    }
    status.signed_in = s.stored_login.has_value();
    status.message = s.message;
    status.state = s.sync_state;
    status.active_jobs = s.active_jobs;
    status.worker_active = s.active_jobs != 0 || s.sync_state == SyncState::Syncing;
    status.last_successful_sync_at = VEL_TRY(read_last_successful_sync(core.database));
    status.local_item_count = VEL_TRY(count_items(core.database));
    status.kossam_folder = to_lossy_utf8(local_drive_root(core).string());
    auto pending = VEL_TRY(list_pending_mutations(core.database));
    status.pending_mutation_count = static_cast<uint32_t>(pending.size());
    status.can_login = true;
    return status;
  });
}

}  // namespace velmora::core
