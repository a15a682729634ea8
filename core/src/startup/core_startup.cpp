// Core start-up: the one place that opens every part of the core and puts the handle together.
#include "core/src/startup/core_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/quarantine.h"
#include "core/src/app_cache/asset_cache_store.h"
#include "core/src/auth/signing_key_file.h"
#include "core/src/auth/stored_login.h"
#include "core/src/db/mutation_queue.h"

namespace velmora::core {
namespace {

// The database holds account data: it and its journal files are the user's alone. SQLite gives
// the WAL and shared-memory files the database file's mode, so making that file first is enough
// for new ones; files left by older versions are narrowed.
void make_database_private(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path.string() + suffix;
    struct stat info{};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600)
      (void)::chmod(file.c_str(), 0600);
  }
}

// Opens the database; an unusable file is moved aside and the open is tried once more.
Result<CoreDatabase> open_database_with_recovery(const CoreConfig& config) {
  make_database_private(config.data_dir / kDatabaseFileName);
  auto first = open_core_database(config);
  if (first) return first;
  const auto path = config.data_dir / kDatabaseFileName;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!ec && st.type() != std::filesystem::file_type::not_found) {
    (void)quarantine_invalid_file(path, "quarantine invalid local database");
  }
  make_database_private(path);
  auto second = open_core_database(config);
  if (second) return second;
  return std::move(second).error()
      .context("recover SQLite database after startup failure: " + first.error().message())
      .context("open core database");
}

// Leftovers of killed atomic writes: the data folder's own files, and the asset cache's metadata
// records. Links are never followed into, so a planted one cannot point the removal elsewhere.
void remove_leftover_temporaries(const std::filesystem::path& data_dir) {
  (void)remove_atomic_write_leftovers_in(data_dir);
  remove_app_cache_leftovers(data_dir);
}

}  // namespace

Result<CoreHandle> core_startup(const DesktopPaths& paths) {
  auto config = VEL_TRY_CTX(load_core_config(paths), "load core config");
  // A write killed before its rename leaves a copy of a login or key behind; nothing writes yet.
  remove_leftover_temporaries(config.data_dir);
  auto identity = VEL_TRY_CTX(load_device_identity(config), "load device identity");
  auto key = VEL_TRY_CTX(open_signing_key(config), "load desktop signing key");
  auto database = VEL_TRY(open_database_with_recovery(config));
  (void)clear_failed_mutations(database);
  (void)requeue_running_mutations(database);
  auto stored = load_stored_login(config.data_dir / kStoredLoginFileName, config.data_protection_key_file);
  CoreState state = initial_core_state(stored);
  auto core = std::make_shared<DesktopCore>(std::move(config), std::move(identity), std::move(key),
                                            std::move(database), std::move(state));
  return core;
}

}  // namespace velmora::core
