// The drive folder as a sync root: the shell's registration record, the cloud-files registration, the
// callbacks connected, and start_windows_provider, which connects once and refreshes placeholders on
// every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/placeholders/src/provider/provider_runtime.h"
#include "platform/cloud_files.h"

namespace velmora::provider {

inline constexpr const char* kProviderId = "{A2B787B6-5B5D-4A79-97FB-766A93B9F347}";
inline constexpr const char* kSyncRootIdentity = "velmora-ai-kossam";
inline constexpr const char* kProviderVersion = "0.1.0";

// None on success; otherwise the failure's whole chain joined by ": ".
std::optional<std::string> start_windows_provider(ProviderState& state, const core::CoreHandle& core);

Result<SyncRootConnection> register_sync_root(ProviderState& state, core::CoreHandle core,
                                              const std::filesystem::path& root);

// The signed-in user's id as text (the numeric user id on Linux).
Result<std::string> current_user_sid();

// The registry tool's one use here, "delete <key> /f", on the layer's registration records.
Status run_reg_exe(platform::CloudFiles& layer, const std::string& verb, const std::string& key,
                   const std::string& force);

// The callback table of the connection, in order, ending with the terminator.
std::vector<platform::CallbackRegistration> provider_callbacks(const ProviderState& state);

// Empties the state and disconnects what it held (logout).
void disconnect_provider(ProviderState& state);
// Tells a start or refresh under way to stop at its next entry, without waiting for it: the quit's
// first step, so it has stopped by the time the quit disconnects.
void stop_provider_work(ProviderState& state);

// The layer lost the connection `key` (its mount was removed): the state lets it go, so the provider
// no longer counts as running and the next start connects afresh. False when it held another one.
bool forget_lost_connection(ProviderState& state, platform::ConnectionKey key);

}  // namespace velmora::provider
