// The drive provider in the desktop program: the cloud-files layer this build uses, the provider state
// kept in AppRuntime, the front-end command `start_windows_provider`, and the disconnects of logout
// and quit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/src/lib/core_config.h"
#include "desktop/src/main/app_runtime.h"
#include "desktop/src/main/command_args.h"
#include "drivers/windows/cfapi-provider/src/provider/provider_runtime.h"

namespace velmora::desktop {

// The FUSE mount where the program was built with it, else the in-process layer; registration
// records and the mount's backing folder live in the data folder.
std::shared_ptr<provider::ProviderState> make_drive_provider_state(const core::CoreConfig& config);

// Starts or refreshes the provider of the runtime; the error chain joined by ": " on failure.
std::optional<std::string> start_windows_provider(AppRuntime& runtime);

// True while the provider state holds a connected sync root.
bool provider_running(AppRuntime& runtime);

// Takes the connection out of the provider state and disconnects it (logout, and quit, which also
// removes the mount).
void disconnect_drive_provider(AppRuntime& runtime);

// The front-end command: null, or its error text.
Result<std::string> start_windows_provider_command(const CommandArgs& args);

}  // namespace velmora::desktop
