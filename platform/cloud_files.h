// The placeholder facility of the drive folder: a sync root registered and connected with callbacks,
// placeholders made in batches per directory, and each callback's request answered with execute().
// Answers are HRESULT-style codes, so the provider's texts read the same whatever layer serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

using HResult = int32_t;
inline constexpr HResult kHrOk = 0;
inline constexpr HResult kHrFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kHrInvalidArg = static_cast<HResult>(0x80070057);
// ERROR_CLOUD_FILE_INVALID_REQUEST: the request is unknown, already answered or given up.
inline constexpr HResult kHrInvalidRequest = static_cast<HResult>(0x8007017C);
// ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING: the sync root is not connected.
inline constexpr HResult kHrNotConnected = static_cast<HResult>(0x80070173);
// ERROR_CLOUD_FILE_NOT_IN_SYNC: the file changed since the transfer began (marked for a newer version,
// or written over), so the transfer's outcome is no longer the file's.
inline constexpr HResult kHrNotInSync = static_cast<HResult>(0x80070179);
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);

// 0x8007xxxx with the Windows code of the error number (already-exists is 183, file-exists 80).
HResult hresult_from_errno(int error_number);
// Eight upper-case hexadecimal digits, leading zeros kept.
std::string hresult_hex(HResult hr);
// What the code means, in the words a Linux user knows: the error number's own text for the codes
// hresult_from_errno makes ("Permission denied"), a short sentence for the layer's own codes, else
// "error 0x" and the eight digits.
std::string hresult_text(HResult hr);
inline bool hresult_failed(HResult hr) { return hr < 0; }

using ConnectionKey = int64_t;
using TransferKey = int64_t;
using RequestKey = int64_t;

// Fields of one callback. Paths are the entry's full path as bytes (null when absent).
struct CallbackInfo {
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
  const uint8_t* file_identity = nullptr;
  uint32_t file_identity_length = 0;
  const char* normalized_path = nullptr;
  // Set when whoever waits for the request gave up (a reader interrupted); work may stop early.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

struct CallbackParameters {
  struct {
    int64_t required_file_offset = 0;
    int64_t required_length = 0;
    // The entry's content opened for reading and writing, or -1. The callback may write the whole
    // file into it from offset 0 and answer with an in-place transfer, so no copy of the file is held
    // in memory.
    int target_fd = -1;
  } fetch_data;
  struct {
    const char* target_path = nullptr;
  } rename;
};

enum class CallbackType : uint32_t {
  FetchData = 0,
  FetchPlaceholders = 3,
  NotifyDelete = 9,
  NotifyRename = 11,
  None = 0xFFFFFFFF,
};

using CallbackFunction = std::function<void(const CallbackInfo*, const CallbackParameters*)>;

struct CallbackRegistration {
  CallbackType type = CallbackType::None;
  CallbackFunction callback;
};

enum class OperationType : uint32_t { TransferData = 0, TransferPlaceholders = 4, AckDelete = 6, AckRename = 7 };

struct OperationInfo {
  OperationType type = OperationType::TransferData;
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
};

// The member that matches the operation's type is read.
struct OperationParameters {
  struct {
    uint32_t flags = 0;
    int32_t completion_status = 0;
    const void* buffer = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
    // The `length` bytes were written into the request's target descriptor; `buffer` is not read.
    bool in_place = false;
    // With in_place, a progress report only: the first `length` bytes (offset 0) are in place and
    // readers may take them; the request stays open for its final transfer, which alone decides.
    // A smaller figure than the last means the writer started over.
    bool progress = false;
  } transfer_data;
  struct {
    uint32_t flags = 0;
    int32_t completion_status = 0;
    int64_t placeholder_total_count = 0;
    uint32_t placeholder_count = 0;
    uint32_t entries_processed = 0;
  } transfer_placeholders;
  struct {
    uint32_t flags = 0;
    int32_t completion_status = 0;
  } ack;
};

inline constexpr uint32_t kTransferPlaceholdersDisableOnDemandPopulation = 2;

inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kPlaceholderMarkInSync = 0x2;
inline constexpr uint32_t kPlaceholderSupersede = 0x4;

struct PlaceholderCreateInfo {
  std::string relative_file_name;  // one name, relative to the batch directory
  uint32_t file_attributes = kFileAttributeNormal;
  int64_t file_size = 0;
  std::string file_identity;       // bytes handed back in every callback of the entry
  uint32_t flags = 0;
  HResult result = 0;              // written by create_placeholders
};

struct SyncRegistration {
  std::string provider_name;
  std::string provider_version;
  std::string sync_root_identity;  // bytes
  std::string provider_id;
};

struct SyncPolicies {
  uint16_t hydration_primary = 0;
  uint16_t hydration_modifier = 0;
  uint16_t population_primary = 0;
  uint16_t population_modifier = 0;
  uint32_t in_sync = 0;
  uint32_t hardlink = 0;
  uint32_t placeholder_management = 0;
};

// The shell's record of a sync root, kept as a registration file of our own.
struct ShellSyncRootInfo {
  std::string id;
  std::string path;
  std::string display_name;
  std::string icon_resource;
  std::string version;
  std::string provider_id;
  uint32_t hydration_policy = 0;
  uint32_t hydration_policy_modifier = 0;
  uint32_t population_policy = 0;
  uint32_t in_sync_policy = 0;
  uint32_t hardlink_policy = 0;
  uint32_t protection_mode = 0;
  bool allow_pinning = false;
  bool show_siblings_as_group = false;
  std::string context;  // bytes
};

class CloudFiles {
 public:
  virtual ~CloudFiles() = default;

  // Records the sync root (kept across runs); `root` must exist.
  virtual HResult register_sync_root(const std::filesystem::path& root, const SyncRegistration& registration,
                                     const SyncPolicies& policies, uint32_t flags) = 0;
  virtual HResult unregister_sync_root(const std::filesystem::path& root) = 0;
  // Makes the callbacks live for the entries below `root`. On failure `failure_detail`, when given,
  // receives a plain description of what stood in the way.
  virtual HResult connect_sync_root(const std::filesystem::path& root, std::span<const CallbackRegistration> callbacks,
                                    uint32_t flags, ConnectionKey* key, std::string* failure_detail = nullptr) = 0;
  virtual HResult disconnect_sync_root(ConnectionKey key) = 0;
  // Makes each entry in `directory` (an absolute path below a registered root), writing each
  // entry's Result; stops at the first entry whose creation fails in a way that ends the batch.
  virtual HResult create_placeholders(const std::filesystem::path& directory, std::span<PlaceholderCreateInfo> entries,
                                      uint32_t flags, uint32_t* entries_processed) = 0;
  // Answers one callback's request.
  virtual HResult execute(const OperationInfo& info, const OperationParameters& parameters) = 0;

  // Clears what a killed program may have left on the folder, so that it can be used again.
  virtual void release_stale_mount(const std::filesystem::path& root) {}

  // Where a connected root's entries really live when the layer serves them from another folder (a
  // mount's backing folder); none when they live in the root itself. The program's own changes go
  // there, so the layer never takes them for the user's.
  virtual std::optional<std::filesystem::path> content_folder(ConnectionKey key) const { return std::nullopt; }
  // Told, on a thread of its own, when a connection ends without being disconnected (its mount was
  // removed from outside). Set before connecting.
  virtual void on_connection_lost(std::function<void(ConnectionKey)> handler) {}

  // The shell's registration and the registry-tool deletions it needs before a new one.
  virtual Status shell_register(const ShellSyncRootInfo& info) = 0;
  virtual Status shell_unregister(const std::string& id) = 0;
  // Deletes one registration key: the provider's class key (…\CLSID\{id}) or a sync root's key
  // (…\SyncRootManager\<sync root id>). A missing key fails.
  virtual Status delete_registration_key(std::string_view key) = 0;
};

// The registration records of a layer: one file per shell sync root and per provider class, in a
// private folder (0700, files 0600).
class RegistrationRecords {
 public:
  explicit RegistrationRecords(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Status write_shell(const ShellSyncRootInfo& info) const;
  Status remove_shell(const std::string& id) const;
  Status write_provider(const std::filesystem::path& root, const SyncRegistration& registration,
                        const SyncPolicies& policies) const;
  Status remove_provider_for_root(const std::filesystem::path& root) const;
  Status delete_key(std::string_view key) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The in-process layer: placeholders are plain files and folders in the drive folder, marked with
// the placeholder attribute (and their size) until hydrated. Nothing in the kernel calls the
// callbacks; the program or a test calls the entry points below, which run the callback on a thread
// of their own and wait for its answer as the file system would.
class InProcessCloudFiles : public CloudFiles {
 public:
  explicit InProcessCloudFiles(std::filesystem::path registration_folder);
  ~InProcessCloudFiles() override;

  HResult register_sync_root(const std::filesystem::path& root, const SyncRegistration& registration,
                             const SyncPolicies& policies, uint32_t flags) override;
  HResult unregister_sync_root(const std::filesystem::path& root) override;
  HResult connect_sync_root(const std::filesystem::path& root, std::span<const CallbackRegistration> callbacks,
                            uint32_t flags, ConnectionKey* key, std::string* failure_detail = nullptr) override;
  HResult disconnect_sync_root(ConnectionKey key) override;
  HResult create_placeholders(const std::filesystem::path& directory, std::span<PlaceholderCreateInfo> entries,
                              uint32_t flags, uint32_t* entries_processed) override;
  HResult execute(const OperationInfo& info, const OperationParameters& parameters) override;
  Status shell_register(const ShellSyncRootInfo& info) override;
  Status shell_unregister(const std::string& id) override;
  Status delete_registration_key(std::string_view key) override;

  // Hydrates the placeholder at `path` (a no-op for a hydrated file). `cancel`, when given and set
  // while waiting, gives the request up. Fails with the system error the file system would give.
  Status open_placeholder(const std::filesystem::path& path, std::shared_ptr<std::atomic<bool>> cancel = nullptr);
  // Deletes or renames an entry; a placeholder only after the provider acknowledged it.
  Status delete_entry(const std::filesystem::path& path);
  Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
  // Lists a directory's contents, asking the provider first.
  Result<std::vector<std::string>> list_directory(const std::filesystem::path& path);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::platform
