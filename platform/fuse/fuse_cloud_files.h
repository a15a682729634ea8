// The cloud-files layer on a real file system: a FUSE 3 mount on the drive folder over a backing
// folder elsewhere (in the data folder), so that opening a placeholder really asks the provider for
// its data, and deleting or renaming one really asks it first. Built as a library of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/cloud_files.h"

namespace velmora::platform {

// Why FUSE cannot mount on this machine (no /dev/fuse, no access to it); none when it can try.
std::optional<std::string> fuse_unavailable_reason();

class FuseCloudFiles : public CloudFiles {
 public:
  // `backing_folder` holds the entries; it must not lie inside any drive folder this layer mounts.
  // With `watchdog`, each mount asks fusermount3 to stay behind and remove it should the program be
  // killed; its unmount ends that process. Something that mounts over and over in one process (a test
  // harness) goes without, sparing a process per mount, and a mount a kill left is detached at the next
  // start instead.
  FuseCloudFiles(std::filesystem::path registration_folder, std::filesystem::path backing_folder,
                 bool watchdog = true);
  // Unmounts whatever is still mounted.
  ~FuseCloudFiles() override;

  HResult register_sync_root(const std::filesystem::path& root, const SyncRegistration& registration,
                             const SyncPolicies& policies, uint32_t flags) override;
  HResult unregister_sync_root(const std::filesystem::path& root) override;
  // Detaches a mount that a killed program left on `root`, moves what the plain folder held into the
  // backing folder, and mounts.
  HResult connect_sync_root(const std::filesystem::path& root, std::span<const CallbackRegistration> callbacks,
                            uint32_t flags, ConnectionKey* key, std::string* failure_detail = nullptr) override;
  // Unmounts.
  HResult disconnect_sync_root(ConnectionKey key) override;
  HResult create_placeholders(const std::filesystem::path& directory, std::span<PlaceholderCreateInfo> entries,
                              uint32_t flags, uint32_t* entries_processed) override;
  HResult execute(const OperationInfo& info, const OperationParameters& parameters) override;
  Status shell_register(const ShellSyncRootInfo& info) override;
  Status shell_unregister(const std::string& id) override;
  Status delete_registration_key(std::string_view key) override;

  void release_stale_mount(const std::filesystem::path& root) override;
  std::optional<std::filesystem::path> content_folder(ConnectionKey key) const override;
  // Each mount is watched from the mount table: when it goes (`fusermount3 -u`), the handler hears.
  void on_connection_lost(std::function<void(ConnectionKey)> handler) override;

  const std::filesystem::path& backing_folder() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Detaches a mount on `path` whose FUSE server is gone ("transport endpoint is not connected").
// True when one was found and detached.
bool detach_stale_mount(const std::filesystem::path& path);

// Whether the mount table shows one of this layer's mounts on `path` (read from the table, never by
// asking the mount itself).
bool drive_mount_listed(const std::filesystem::path& path);

}  // namespace velmora::platform
