// One connected sync root as both cloud-files layers keep it: entries live in a backing folder (the
// drive folder itself in-process, a hidden folder under FUSE), each request is handed to the
// provider's callback on a thread of its own and waited for, and execute() delivers the answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cloud_files.h"

namespace velmora::platform {

// Attributes of a placeholder in its backing folder. The placeholder mark stays after hydration (it
// says "made by the layer", as a reparse point does); the dehydrated mark goes when the data arrives.
inline constexpr const char* kIdentityAttribute = "user.velmora.identity";
inline constexpr const char* kDehydratedAttribute = "user.velmora.dehydrated";

class PlaceholderFolder : public std::enable_shared_from_this<PlaceholderFolder> {
 public:
  PlaceholderFolder(std::filesystem::path root, std::filesystem::path backing, ConnectionKey key,
                    std::span<const CallbackRegistration> callbacks);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& backing() const { return backing_; }
  ConnectionKey key() const { return key_; }

  // The path below the root ("" for the root itself); none when the path lies outside it.
  std::optional<std::string> relative(const std::filesystem::path& path) const;
  std::filesystem::path backing_path(const std::string& relative) const;

  HResult create_placeholders(const std::string& relative_dir, std::span<PlaceholderCreateInfo> entries,
                              uint32_t* entries_processed);
  HResult execute(const OperationInfo& info, const OperationParameters& parameters);

  // Each returns 0 or the error number the file system answers with. `gave_up` is asked while
  // waiting; when it says yes the request is cancelled and EINTR returned.
  int hydrate(const std::string& relative, const std::function<bool()>& gave_up);
  int notify_delete(const std::string& relative);
  int notify_rename(const std::string& from, const std::string& to);
  // The first listing of a directory asks the provider once.
  void populate(const std::string& relative_dir);

  // Pending requests fail and new ones are refused.
  void close();

 private:
  struct Request;
  // A request about one entry, with its identity and full path as the callback will see them.
  std::shared_ptr<Request> make_request(OperationType answer_type, const std::string& relative) const;
  int run(const std::shared_ptr<Request>& request, CallbackType type, const std::function<bool()>& gave_up);

  const std::filesystem::path root_;
  const std::filesystem::path backing_;
  const ConnectionKey key_;
  std::map<CallbackType, CallbackFunction> callbacks_;

  std::mutex mutex_;
  std::condition_variable answered_;
  bool closed_ = false;
  TransferKey next_transfer_ = 1;
  std::map<TransferKey, std::shared_ptr<Request>> requests_;
  std::set<std::string> populated_;
};

// Attribute helpers on backing entries (no links followed).
bool has_attribute(const std::filesystem::path& path, const char* name);
std::optional<std::string> read_attribute(const std::filesystem::path& path, const char* name);

}  // namespace velmora::platform
