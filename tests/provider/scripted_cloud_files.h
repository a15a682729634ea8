// A cloud-files layer that passes every call to the in-process layer, except the answers a test
// scripts: a registration or connect failure, or a placeholder batch answered differently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud_files.h"

namespace velmora::provider::testing {

class ScriptedCloudFiles : public platform::CloudFiles {
 public:
  explicit ScriptedCloudFiles(std::shared_ptr<platform::InProcessCloudFiles> inner) : inner_(std::move(inner)) {}

  std::optional<platform::HResult> register_failure;
  std::optional<platform::HResult> connect_failure;
  std::string connect_detail;
  // Runs after the real batch; may rewrite results and the processed count, and returns the answer.
  std::function<platform::HResult(const std::filesystem::path&, std::span<platform::PlaceholderCreateInfo>,
                                  platform::HResult, uint32_t*)>
      batch;
  // The folder that holds the drive folder's entries, when it is another one than the drive folder.
  std::optional<std::filesystem::path> content;

  platform::HResult register_sync_root(const std::filesystem::path& root, const platform::SyncRegistration& r,
                                       const platform::SyncPolicies& p, uint32_t flags) override {
    if (register_failure) return *register_failure;
    return inner_->register_sync_root(root, r, p, flags);
  }
  platform::HResult unregister_sync_root(const std::filesystem::path& root) override {
    return inner_->unregister_sync_root(root);
  }
  platform::HResult connect_sync_root(const std::filesystem::path& root,
                                      std::span<const platform::CallbackRegistration> callbacks, uint32_t flags,
                                      platform::ConnectionKey* key, std::string* detail) override {
    if (connect_failure) {
      if (detail) *detail = connect_detail;
      return *connect_failure;
    }
    return inner_->connect_sync_root(root, callbacks, flags, key, detail);
  }
  platform::HResult disconnect_sync_root(platform::ConnectionKey key) override {
    return inner_->disconnect_sync_root(key);
  }
  platform::HResult create_placeholders(const std::filesystem::path& directory,
                                        std::span<platform::PlaceholderCreateInfo> entries, uint32_t flags,
                                        uint32_t* processed) override {
    auto hr = inner_->create_placeholders(directory, entries, flags, processed);
    return batch ? batch(directory, entries, hr, processed) : hr;
  }
  platform::HResult execute(const platform::OperationInfo& info, const platform::OperationParameters& p) override {
    return inner_->execute(info, p);
  }
  std::optional<std::filesystem::path> content_folder(platform::ConnectionKey key) const override {
    return content ? content : inner_->content_folder(key);
  }
  Status shell_register(const platform::ShellSyncRootInfo& info) override { return inner_->shell_register(info); }
  Status shell_unregister(const std::string& id) override { return inner_->shell_unregister(id); }
  Status delete_registration_key(std::string_view key) override { return inner_->delete_registration_key(key); }

 private:
  std::shared_ptr<platform::InProcessCloudFiles> inner_;
};

}  // namespace velmora::provider::testing
