// The mutable core state (login, drive session, sync and auth states, status text) and its snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/auth/drive_session.h"
#include "core/src/auth/login_tokens.h"

namespace velmora::core {

enum class SyncState { Idle = 0, Syncing = 1, Paused = 2, Error = 3 };
enum class AuthState { MissingLogin = 0, RegisteringDevice = 1, SessionValid = 2, SessionExpired = 3, Error = 4 };

const char* sync_state_name(SyncState state);
const char* auth_state_name(AuthState state);

struct CoreState {
  std::string message;
  std::optional<StoredLogin> stored_login;
  std::optional<DriveSession> drive_session;
  uint32_t active_jobs = 0;
  SyncState sync_state = SyncState::Idle;
  AuthState auth_state = AuthState::MissingLogin;
  // Which sign-in the stored login belongs to: a new login and a sign-out change it, a refresh of
  // the same login does not.
  uint64_t login_generation = 0;
  // A drive request was refused with 401: the next use of the login refreshes it first, whatever its
  // expiry says, so a login the backend dropped ends as the refresh's own 401 does.
  bool login_refresh_required = false;
  // Where the drive folder's entries really live while a layer serves the folder from elsewhere.
  std::optional<std::filesystem::path> drive_content_folder;
  // The layer that served the drive folder went away while the program ran (its mount removed from
  // outside): what stands at the drive folder is not the drive until the layer serves it again.
  bool drive_folder_lost = false;
  // Files whose deletion here waits for the user's word before it is sent (none: 0), and how many
  // the user confirmed; a cycle that sends them clears both.
  uint32_t deletions_to_confirm = 0;
  uint32_t deletions_confirmed = 0;
  // Entries here the last scan never sends, each as the status names it with its reason.
  std::vector<std::string> names_not_synced;
  // Why the last file that could not be fetched here failed, in words for the status (a full disk);
  // empty when the reason says nothing the user can act on.
  std::string fetch_problem;
  // Files (id, path) whose fetch failed while a cycle ran: that cycle's status counts them, whether or
  // not the store could mark them.
  std::vector<std::pair<std::string, std::string>> fetches_failed_in_cycle;
};

struct CoreStatus {
  SyncState state = SyncState::Idle;
  AuthState auth_state = AuthState::MissingLogin;
  std::string message;
  uint32_t active_jobs = 0;
  bool authenticated = false;
  // A login is stored (it may still need a refresh the backend cannot give right now).
  bool signed_in = false;
  bool worker_active = false;
  std::optional<std::string> last_successful_sync_at;
  uint32_t local_item_count = 0;
  std::string kossam_folder;
  bool can_login = true;
  uint32_t pending_mutation_count = 0;
};

// The state cell: the core state under its lock, and the lock that serialises login refreshes.
class CoreStateCell {
 public:
  explicit CoreStateCell(CoreState initial) : state_(std::move(initial)) {}
  CoreStateCell(const CoreStateCell&) = delete;
  CoreStateCell& operator=(const CoreStateCell&) = delete;

  // Runs fn(CoreState&) under the core state lock; held only for short copies and updates.
  template <class Fn>
  auto with_state(Fn&& fn) const {
    std::lock_guard lock(state_mutex_);
    return fn(state_);
  }

  // Serialises login refreshes: held across the whole refresh, request included.
  std::mutex& refresh_lock() const { return refresh_lock_; }

 private:
  mutable std::mutex state_mutex_;
  mutable CoreState state_;
  mutable std::mutex refresh_lock_;
};

// True exactly when the version numbers of `latest` differ from those of `current`.
bool version_differs(std::string_view latest, std::string_view current);

}  // namespace velmora::core
