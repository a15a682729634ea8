// DesktopCore: the one handle through which commands, tasks, threads and provider callbacks reach the
// configuration, identity, signing key, backend clients, database and the state cell. It is opened by
// core/src/startup.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/result.h"
#include "core/src/auth/device_identity.h"
#include "core/src/auth/signing_key_file.h"
#include "core/src/config/core_config.h"
#include "core/src/db/core_database.h"
#include "core/src/runtime/core_state.h"

namespace velmora::core {

// A backend client: its own HTTP client (own connection pool) and a copy of the base URL.
struct ApiClient {
  std::string base_url;
  std::shared_ptr<HttpClient> http;
};

// The handle puts the parts together: the configuration (with the drive root and paths), the
// identity and signing key, the backend clients, the database, and the state cell it derives from, so
// a function that needs only the state takes the cell and is still called with the handle.
class DesktopCore : public CoreStateCell {
 public:
  DesktopCore(CoreConfig config, DeviceIdentity identity, DeviceSigningKey signing_key, CoreDatabase database,
              CoreState initial_state);
  DesktopCore(const DesktopCore&) = delete;
  DesktopCore& operator=(const DesktopCore&) = delete;

  const CoreConfig config;
  const DeviceIdentity identity;
  const ApiClient device_api;
  const ApiClient auth_api;
  const std::filesystem::path stored_login_path;
  const std::shared_ptr<HttpClient> http;
  // Decrypted on first use; `signing_key.get()` may fail with "load desktop signing key".
  const DeviceSigningKey signing_key;
  const CoreDatabase database;
};

using CoreHandle = std::shared_ptr<DesktopCore>;

// The initial auth state and message for a loaded (or absent) stored login.
CoreState initial_core_state(const std::optional<StoredLogin>& stored_login);

// The state changes the core makes directly.
void pause_core_sync(const CoreStateCell& core);
void resume_core_sync(const CoreStateCell& core);
Status store_login(const DesktopCore& core, const StoredLogin& session);
Status sign_out(const DesktopCore& core);
Result<CoreStatus> read_core_status(const DesktopCore& core);
Result<uint32_t> count_items(const CoreDatabase& database);
// Live files only: the "up to date" message counts what a user calls files, never folders.
Result<uint32_t> count_files(const CoreDatabase& database);
// A copy of the kept drive session while it is current; the kept one is never changed here.
std::optional<DriveSession> current_drive_session(const CoreStateCell& core);
// The drive root of the handle's configuration (local_drive_root of CoreConfig).
std::filesystem::path local_drive_root(const DesktopCore& core);

}  // namespace velmora::core
