// A started core as a Linux user runs it (USERPROFILE and LOCALAPPDATA unset: the drive folder is
// ~/Kossam, the data under ~/.local/share), with helpers to store drive items, read jobs and rows, and
// hand the core a drive session on a fake drive service.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/rfc3339.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/db/sqlite.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/startup/core_startup.h"
#include "base/os_error.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/file_download.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/upload_file.h"
#include "platform/file_attributes.h"
#include "tests/core/core_fixture.h"
#include "tests/core/store_test_db.h"
#include "tests/support/fake_drive_service.h"
#include "tests/support/temp_dir.h"

namespace velmora::core::testing {

// The pull run to its end, then stopped at each point it can stop at (the program starting again),
// each named for a test's trace.
inline constexpr std::pair<PullPoint, const char*> kPullStops[] = {
    {PullPoint::None, "the pull run to its end"},
    {PullPoint::ListingStored, "a stop once the listing was stored"},
    {PullPoint::GoneFilesLeft, "a stop once the gone files left"},
    {PullPoint::EntriesFollowed, "a stop once the entries followed"},
    {PullPoint::GoneFoldersLeft, "a stop once the gone folders left"},
    {PullPoint::FilesAgreed, "a stop once the files were agreed on"},
};

// A disk that fills up halfway through each write a download makes.
struct DiskFullHalfway : DownloadFileOperations {
  Status write_at(int fd, std::string_view bytes, uint64_t offset) override {
    (void)DownloadFileOperations::write_at(fd, bytes.substr(0, bytes.size() / 2), offset);
    return os_error(ENOSPC);
  }
};

class SyncWorld {
 public:
  SyncWorld()
      : home_("HOME", (dir_ / "home").c_str()),
        profile_("USERPROFILE", nullptr),
        local_("LOCALAPPDATA", nullptr),
        xdg_data_("XDG_DATA_HOME", nullptr),
        xdg_config_("XDG_CONFIG_HOME", nullptr),
        tmp_("TMPDIR", (dir_ / "tmp").c_str()),
        name_("COMPUTERNAME", "TEST-PC"),
        backend_("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9") {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "tmp");
    auto started = core_startup(test_paths());
    if (!started) {
      ADD_FAILURE() << "core_startup: " << started.error().full();
      std::abort();
    }
    core = std::move(started).value();
  }

  // The program stopped (as by kill -9: nothing is tidied) and started again on the same files.
  void restart() {
    core.reset();
    auto started = core_startup(test_paths());
    ASSERT_TRUE(started.ok()) << started.error().full();
    core = std::move(started).value();
    // As the program does right after the core opens.
    sweep_download_temp_files(*core);
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path root() const { return dir_ / "home" / "Kossam"; }
  std::filesystem::path outside() const { return dir_.path(); }

  // A current drive session on the fake service and a fresh stored login, both in the core state.
  void use_drive(const velmora::testing::FakeDriveService& drive) {
    DriveSession session;
    session.token = "drive-token-secret";
    session.token_type = "Bearer";
    session.expires_at = format_rfc3339_utc(unix_seconds_now() + 3600).value_or("");
    session.kossam_base_url = drive.base_url();
    session.device_id = "device-1";
    core->with_state([&](CoreState& s) {
      s.stored_login = StoredLogin{"access", "refresh", unix_seconds_now() + 3600};
      s.drive_session = session;
      s.auth_state = AuthState::SessionValid;
    });
  }
  DriveSession session() const {
    return core->with_state([](CoreState& s) { return *s.drive_session; });
  }

  void add_folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
    KossamFolder folder{std::move(id), std::move(parent), std::move(name), ""};
    ASSERT_TRUE(upsert_folder_item(core->database, std::span(&folder, 1)).ok());
    ASSERT_TRUE(rebuild_relative_paths(core->database).ok());
  }
  void add_file(std::string id, std::string name, std::optional<std::string> folder = std::nullopt,
                std::string tier = "cloud") {
    KossamFile file{std::move(id), std::move(folder), std::move(name), 3, "text/plain", "", std::move(tier), "none"};
    ASSERT_TRUE(upsert_file_item(core->database, std::span(&file, 1)).ok());
    ASSERT_TRUE(rebuild_relative_paths(core->database).ok());
  }

  std::vector<std::string> rows(const std::string& query) const { return query_rows(core->database, query); }
  void exec(const std::string& statements) const {
    auto done = core->database.with_connection([&](sqlite3* conn) { return sql::exec_batch(conn, statements.c_str()); });
    ASSERT_TRUE(done.ok()) << done.error().full();
  }

  // Jobs as "type|local path below the root|parent|name|state", oldest first.
  std::vector<std::string> jobs() const {
    std::vector<std::string> out;
    for (auto& row : rows("SELECT type, local_path, COALESCE(remote_parent_id,'-'), COALESCE(remote_name,'-'), state "
                          "FROM mutation_jobs ORDER BY rowid")) {
      const std::string prefix = root().string() + "/";
      size_t at = row.find(prefix);
      if (at != std::string::npos) row.erase(at, prefix.size());
      out.push_back(row);
    }
    return out;
  }

  static void write(const std::filesystem::path& path, std::string_view bytes = "abc") {
    std::filesystem::create_directories(path.parent_path());
    velmora::testing::write_file(path, bytes);
  }
  // A placeholder as the cloud-files layer leaves it before hydration: an empty file with the mark.
  static void make_placeholder(const std::filesystem::path& path) {
    write(path, "");
    ASSERT_EQ(setxattr(path.c_str(), platform::kPlaceholderAttribute, "1", 1, 0), 0);
  }
  static void mark_system(const std::filesystem::path& path) {
    ASSERT_EQ(setxattr(path.c_str(), platform::kSystemAttribute, "1", 1, 0), 0);
  }
  // A file below the drive root opened as an upload opens it (failing the test when it cannot be).
  UploadFile open_for_upload(const std::filesystem::path& path) const {
    auto folder = FolderHandle::open(root(), true);
    EXPECT_TRUE(folder.ok()) << folder.error().full();
    auto place = open_upload_place(*folder, path);
    EXPECT_TRUE(place.ok() && place->has_value()) << path;
    auto file = UploadFile::open(**place);
    EXPECT_TRUE(file.ok()) << file.error().full();
    return std::move(file).value();
  }
  std::string log_text() const { return velmora::testing::read_file(log_file()); }
  std::filesystem::path log_file() const { return dir_ / "home" / ".local" / "share" / "Kossam" / "desktop-error-report.log"; }

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::ScopedEnv home_, profile_, local_, xdg_data_, xdg_config_, tmp_, name_, backend_;
  ScopedErrorReportLog log_{log_file()};

 public:
  CoreHandle core;
};

}  // namespace velmora::core::testing
