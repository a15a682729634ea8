// The provider's shared pieces: the runtime slot, the connection's life and the log writer.
#include "drive/placeholders/src/provider/provider_runtime.h"

#include "core/src/log/error_report_log.h"

namespace velmora::provider {

// Holds the runtime that callbacks share and the ownership of one connection to the layer. The
// first runtime offered stays and later offers are dropped; get() returns null before that, and
// its shared pointer keeps the runtime alive after the lock is released. A connection is live
// while layer_ is set, and moving from it clears the source, so one object at a time is left to
// disconnect.
void ProviderRuntimeSlot::offer(std::shared_ptr<const ProviderRuntime> runtime) {
  std::lock_guard lock(mutex_);
  if (!runtime_) runtime_ = std::move(runtime);
}

std::shared_ptr<const ProviderRuntime> ProviderRuntimeSlot::get() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

SyncRootConnection::SyncRootConnection(std::filesystem::path root, platform::ConnectionKey key,
                                       std::shared_ptr<platform::CloudFiles> layer)
    : root_(std::move(root)), key_(key), layer_(std::move(layer)) {}

SyncRootConnection::SyncRootConnection(SyncRootConnection&& other) noexcept
    : root_(std::move(other.root_)), key_(other.key_), layer_(std::move(other.layer_)) {}

SyncRootConnection& SyncRootConnection::operator=(SyncRootConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far must be closed first: its key is overwritten below.
    disconnect();
    root_ = std::move(other.root_);
    key_ = other.key_;
    layer_ = std::move(other.layer_);
  }
  return *this;
}

SyncRootConnection::~SyncRootConnection() { disconnect(); }

void SyncRootConnection::disconnect() {
  // Null after a disconnect or a move, which makes a repeated call harmless.
  if (!layer_) return;
  (void)layer_->disconnect_sync_root(key_);
  layer_.reset();
}

void disconnect_sync_root(SyncRootConnection& connection) { connection.disconnect(); }

void append_provider_log(std::string_view level, std::string_view target, std::string_view message,
                         std::optional<std::string_view> details) {
  (void)core::append_error_report(level, target, message, details);
}

}  // namespace velmora::provider
