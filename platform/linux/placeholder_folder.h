// One connected sync root as both cloud-files layers keep it: entries live in a backing folder (the
// drive folder itself in-process, a hidden folder under FUSE), each request is handed to the
// provider's callback on a thread of its own and waited for, and execute() delivers the answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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

  // A file's download under way, shared by every handle that reads it while its bytes arrive.
  struct Hydration;
  // One handle's part in a hydration: it holds the download until it gives up or closes.
  struct HydrationShare {
    std::shared_ptr<Hydration> hydration;
    bool holding = false;
  };

  // Each returns 0 or the error number the file system answers with. `gave_up` is asked while
  // waiting; when it says yes the waiter lets go (the request is cancelled once nobody holds it)
  // and EINTR is returned.
  // Hydrates a file whole and waits for the verdict.
  int hydrate(const std::string& relative, const std::function<bool()>& gave_up);
  // Waits for the verdict of the file's download when one is under way (a reader's), and starts none:
  // an open that replaces the content must come after it, or the verdict would judge, and drop, the
  // new bytes.
  int settle_hydration(const std::string& relative, const std::function<bool()>& gave_up);
  // Starts the hydration of a dehydrated file, or joins the one under way, and waits until its first
  // bytes are in place or it ended. `share` stays empty when the file needs none.
  int start_streaming(const std::string& relative, const std::function<bool()>& gave_up, HydrationShare& share);
  // Waits until the bytes before `end` are in place (-1, or an end at the file's end or past it: until
  // the verdict); EIO once the download failed or was given up.
  int wait_for_bytes(HydrationShare& share, int64_t end, const std::function<bool()>& gave_up);
  // Asked after the bytes before `end` were read: EIO once the download failed, since its failure
  // drops them and the read may have met the file after that; EAGAIN when it started over meanwhile.
  int kept_bytes(HydrationShare& share, int64_t end);
  // The handle closed; the download stops when nobody holds it and bytes are still missing.
  void release(HydrationShare& share);
  // Whether the entry's last hydration started over after bytes were offered (a refused source), so
  // pages cached from the first source must go; true once.
  bool take_started_over(const std::string& relative);
  int notify_delete(const std::string& relative);
  int notify_rename(const std::string& from, const std::string& to);
  // The first listing of a directory asks the provider once.
  void populate(const std::string& relative_dir);

  // Pending requests fail and new ones are refused; the callbacks under way are cancelled and waited
  // for, at most kCallbackReturnLimit, so nothing they captured is used after this returns. The
  // caller holds no lock a callback may take (the layer's execute() among them).
  void close();

  // How long close() waits for cancelled callbacks: as long as the unmount gives fusermount3.
  static constexpr std::chrono::milliseconds kCallbackReturnLimit{5000};

 private:
  struct Request;
  // A request about one entry, with its identity and full path as the callback will see them.
  std::shared_ptr<Request> make_request(OperationType answer_type, const std::string& relative) const;
  int run(const std::shared_ptr<Request>& request, CallbackType type, const std::function<bool()>& gave_up);
  // Registers the request and hands it to the callback on a thread of its own (lock held).
  int launch_locked(const std::shared_ptr<Request>& request, CallbackType type);
  std::shared_ptr<Hydration> join_hydration(const std::string& relative, int* failure);
  void let_go_locked(HydrationShare& share);
  void end_hydration_locked(Hydration& hydration, bool hydrated);
  // A download refused because the file was marked anew meanwhile wrote into what the new mark stands
  // for: the file is made again the placeholder that mark was set on, unless a download under it
  // already writes there (its own verdict settles the bytes; only those past the marked size go now).
  void drop_refused_bytes(int fd);

  const std::filesystem::path root_;
  const std::filesystem::path backing_;
  const ConnectionKey key_;
  std::map<CallbackType, CallbackFunction> callbacks_;

  std::mutex mutex_;
  std::condition_variable answered_;
  bool closed_ = false;
  // Callbacks whose threads have not yet returned from them.
  int callbacks_running_ = 0;
  TransferKey next_transfer_ = 1;
  std::map<TransferKey, std::shared_ptr<Request>> requests_;
  std::set<std::string> populated_;
  // Under way, by the file's inode: an entry renamed while its download runs is still that file.
  std::map<uint64_t, std::shared_ptr<Hydration>> hydrations_;
  std::set<std::string> started_over_;
};

// Marks an open file as holding none of its bytes (0 or an error number). Each mark is a new one, so
// a download that began under an earlier mark never takes this one away. It carries the size of the
// version it stands for: `size`, else the file's as it is marked.
int mark_dehydrated(int fd, std::optional<int64_t> size = std::nullopt);

// Attribute helpers on backing entries (no links followed).
bool has_attribute(const std::filesystem::path& path, const char* name);
std::optional<std::string> read_attribute(const std::filesystem::path& path, const char* name);
// The same of an entry already open.
std::optional<std::string> read_attribute_of(int fd, const char* name);

}  // namespace velmora::platform
