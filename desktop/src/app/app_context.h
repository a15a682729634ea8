// The application context: everything compiled into the desktop program, handed to the window shell
// at start-up (configuration, embedded front end, default window icon, package information, access
// authority and the pages' global scripts). Built once, on a thread of its own with an 8 MiB stack.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/src/app/access_control.h"
#include "desktop/src/app/app_config.h"
#include "desktop/src/assets/asset_table.h"
#include "desktop/src/assets/default_icon.h"
#include "desktop/src/app/semantic_version.h"

namespace velmora::desktop {

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
  bool operator==(const PackageInfo&) const = default;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetSource> assets;
  std::optional<IconBitmap> default_window_icon;
  std::optional<IconBitmap> app_icon;   // absent
  std::optional<IconBitmap> tray_icon;  // absent: the tray takes the default window icon
  PackageInfo package_info;
  AccessAuthority access;
  std::vector<std::string> global_api_scripts;  // shell, process, updater
};

// Builds the context from compile-time constants and the asset table. Fails only when a constant is
// malformed; that is fatal for the program.
Result<AppContext> build_app_context(EmbeddedAssetTable table);

inline constexpr size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Runs `build` on a thread with an 8 MiB stack and waits for it. When the thread cannot be created the
// process writes "unable to create thread with 8MiB stack" to standard error and ends with status
// 101; when the build fails or throws, it writes one line saying so and ends with status 101.
AppContext run_on_context_thread(const std::function<Result<AppContext>()>& build);

// A build started on the context thread and not yet waited for, so the caller can do other work
// meanwhile. take() waits for it and gives the context, or ends the process as run_on_context_thread
// does (a thread that could not be created is told there too, not at the start). A build never taken
// is waited for and dropped at destruction.
class PendingAppContext {
 public:
  explicit PendingAppContext(std::function<Result<AppContext>()> build);
  ~PendingAppContext();
  PendingAppContext(const PendingAppContext&) = delete;
  PendingAppContext& operator=(const PendingAppContext&) = delete;

  AppContext take();

  struct Job;

 private:
  std::unique_ptr<Job> job_;
};

// What `main` calls: build_app_context on the context thread, started while the core starts (it reads
// nothing of the machine and writes nothing).
PendingAppContext start_app_context(EmbeddedAssetTable table);
// The same, waited for at once.
AppContext create_app_context(EmbeddedAssetTable table);

}  // namespace velmora::desktop
