// DesktopCore: the one handle through which commands, tasks, threads and provider callbacks reach the
// configuration, identity, signing key, backend clients, database and mutable core state.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/result.h"
#include "core/src/auth/device_identity.h"
#include "core/src/auth/signing_key.h"
#include "core/src/db/core_database.h"
#include "core/src/runtime/core_config.h"
#include "core/src/runtime/core_state.h"

namespace velmora::core {

// A backend client: its own HTTP client (own connection pool) and a copy of the base URL.
struct ApiClient {
  std::string base_url;
  std::shared_ptr<HttpClient> http;
};

class DesktopCore {
 public:
  DesktopCore(CoreConfig config, DeviceIdentity identity, DesktopSigningKey signing_key, CoreDatabase database,
              CoreState initial_state);
  DesktopCore(const DesktopCore&) = delete;
  DesktopCore& operator=(const DesktopCore&) = delete;

  const CoreConfig config;
  const DeviceIdentity identity;
  const ApiClient device_api;
  const ApiClient auth_api;
  const std::filesystem::path stored_login_path;
  const std::shared_ptr<HttpClient> http;
  const DesktopSigningKey signing_key;
  const CoreDatabase database;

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

using CoreHandle = std::shared_ptr<DesktopCore>;

// Opens the core once: configuration, identity, signing key, database (moved aside and recreated when
// unusable), failed-job clean-up, stored login and the initial state.
Result<CoreHandle> core_startup(const DesktopPaths& paths);

// The initial auth state and message for a loaded (or absent) stored login.
CoreState initial_core_state(const std::optional<StoredLogin>& stored_login);

// The state changes the core makes directly.
void pause_core_sync(const DesktopCore& core);
void resume_core_sync(const DesktopCore& core);
Status store_login(const DesktopCore& core, const StoredLogin& session);
Status sign_out(const DesktopCore& core);
Result<CoreStatus> read_core_status(const DesktopCore& core);
Result<uint32_t> count_items(const CoreDatabase& database);
// A copy of the kept drive session while it is current; the kept one is never changed here.
std::optional<DriveSession> current_drive_session(const DesktopCore& core);
// USERPROFILE's (else HOME's) Kossam folder, or Drive in the data folder; creates nothing.
std::filesystem::path local_drive_root(const DesktopCore& core);

}  // namespace velmora::core
