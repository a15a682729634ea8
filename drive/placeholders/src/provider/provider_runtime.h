// What every part of the placeholder provider shares: the once-set ProviderRuntime through which the
// callbacks reach the core, the connected SyncRootConnection, the provider state that owns it, and
// the provider's writer of the desktop log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "core/src/runtime/desktop_core.h"
#include "platform/cloud_files.h"

namespace velmora::provider {

struct ProviderSettings {
  // A file download that receives nothing for this long (from the start of the exchange) stops; the
  // connect itself has the drive requests' own time-out.
  std::chrono::milliseconds download_stall_timeout{30000};
};

struct ProviderRuntime {
  core::CoreHandle core;
  std::shared_ptr<platform::CloudFiles> layer;
  // The downloads' own client, so hydrations never wait behind the core's other requests.
  std::shared_ptr<HttpClient> http;
  ProviderSettings settings;
};

// Set at most once; the first value offered stays for the life of the slot.
class ProviderRuntimeSlot {
 public:
  void offer(std::shared_ptr<const ProviderRuntime> runtime);
  std::shared_ptr<const ProviderRuntime> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProviderRuntime> runtime_;
};

// The connected sync root. Dropping it disconnects it; it never unregisters.
class SyncRootConnection {
 public:
  SyncRootConnection(std::filesystem::path root, platform::ConnectionKey key,
                     std::shared_ptr<platform::CloudFiles> layer);
  SyncRootConnection(SyncRootConnection&& other) noexcept;
  SyncRootConnection& operator=(SyncRootConnection&& other) noexcept;
  ~SyncRootConnection();

  const std::filesystem::path& root() const { return root_; }
  platform::ConnectionKey key() const { return key_; }
  platform::CloudFiles& layer() const { return *layer_; }

  // Disconnects now (once).
  void disconnect();

 private:
  std::filesystem::path root_;
  platform::ConnectionKey key_ = 0;
  std::shared_ptr<platform::CloudFiles> layer_;
};

void disconnect_sync_root(SyncRootConnection& connection);

// The provider state that the application keeps: the layer it works on, the connection while one is
// held (behind `mutex`, held for a whole start), and the runtime slot of the process.
struct ProviderState {
  explicit ProviderState(std::shared_ptr<platform::CloudFiles> cloud_files, ProviderSettings provider_settings = {})
      : layer(std::move(cloud_files)), settings(provider_settings) {}

  const std::shared_ptr<platform::CloudFiles> layer;
  const ProviderSettings settings;
  ProviderRuntimeSlot runtime_slot;
  std::mutex mutex;
  std::optional<SyncRootConnection> connection;
  // Whether `connection` holds one, written with it under `mutex` and read without it: a status poll
  // never waits for a start or refresh that holds the mutex.
  std::atomic<bool> connected{false};
  // Counts disconnects asked for; a start or refresh under way stops once it moved on.
  std::atomic<uint64_t> stops{0};
};

// One entry of the desktop log, as append_error_report writes it; every failure is ignored.
void append_provider_log(std::string_view level, std::string_view target, std::string_view message,
                         std::optional<std::string_view> details = std::nullopt);

}  // namespace velmora::provider
