// A private data world for core tests: app data, the secret-key folder and the user profile all live in
// one temporary folder.
#pragma once

#include "core/src/log/error_report_log.h"
#include "core/src/config/desktop_paths.h"
#include "tests/support/temp_dir.h"

namespace velmora::core::testing {

// The program's folders as the entry would resolve them from this process's environment.
inline DesktopPaths test_paths() {
  auto paths = resolve_desktop_paths();
  return paths.ok() ? paths.value() : DesktopPaths{};
}

// Points the error-report log at `file` for one scope.
class ScopedErrorReportLog {
 public:
  explicit ScopedErrorReportLog(std::filesystem::path file) : before_(error_report_log_path()) {
    set_error_report_log_path(std::move(file));
  }
  ~ScopedErrorReportLog() { set_error_report_log_path(before_); }
  ScopedErrorReportLog(const ScopedErrorReportLog&) = delete;
  ScopedErrorReportLog& operator=(const ScopedErrorReportLog&) = delete;

 private:
  std::filesystem::path before_;
};

class CoreWorld {
 public:
  CoreWorld()
      : local_("LOCALAPPDATA", (dir_ / "appdata").c_str()),
        xdg_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        profile_("USERPROFILE", (dir_ / "profile").c_str()),
        name_("COMPUTERNAME", "TEST-PC"),
        backend_("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9"),
        log_(data_dir() / "desktop-error-report.log") {}

  std::filesystem::path data_dir() const { return dir_ / "appdata" / "Kossam"; }
  DesktopPaths paths() const { return test_paths(); }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::ScopedEnv local_, xdg_, profile_, name_, backend_;
  ScopedErrorReportLog log_;
};

}  // namespace velmora::core::testing
