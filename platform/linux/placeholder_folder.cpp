// Placeholders kept as plain entries with attributes, and the request/answer exchange with the
// provider's callbacks that both cloud-files layers share.
#include "platform/linux/placeholder_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include <cstring>
#include <limits>

#include "base/clock.h"
#include "base/files.h"
#include "platform/file_attributes.h"
#include "platform/random.h"

namespace velmora::platform {

HResult hresult_from_errno(int error_number) {
  uint32_t code = 31;  // ERROR_GEN_FAILURE
  switch (error_number) {
    case 0: return kHrOk;
    case ENOENT: code = 2; break;
    case EACCES:
    case EPERM: code = 5; break;
    case EROFS: code = 19; break;
    case EEXIST: code = 183; break;
    case EINVAL: code = 87; break;
    case ENOSPC: code = 112; break;
    case ENOTEMPTY: code = 145; break;
    case ENAMETOOLONG: code = 206; break;
    case ENOTDIR: code = 267; break;
    case EIO: code = 1117; break;
    default: break;
  }
  return static_cast<HResult>(0x80070000u | code);
}

std::string hresult_text(HResult hr) {
  if (hr == kHrNotConnected) return "the drive folder is not connected";
  if (hr == kHrInvalidRequest) return "the request is unknown or was already answered";
  if (hr == kHrNotInSync) return "the file changed since the transfer began";
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) {
    int error_number = 0;
    switch (static_cast<uint32_t>(hr) & 0xFFFFu) {
      case 2: error_number = ENOENT; break;
      case 5: error_number = EACCES; break;
      case 19: error_number = EROFS; break;
      case 80:
      case 183: error_number = EEXIST; break;
      case 87: error_number = EINVAL; break;
      case 112: error_number = ENOSPC; break;
      case 145: error_number = ENOTEMPTY; break;
      case 206: error_number = ENAMETOOLONG; break;
      case 267: error_number = ENOTDIR; break;
      case 1117: error_number = EIO; break;
      default: break;
    }
    if (error_number) return std::strerror(error_number);
  }
  return "error 0x" + hresult_hex(hr);
}

std::string hresult_hex(HResult hr) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(hr));
  return text;
}

bool has_attribute(const std::filesystem::path& path, const char* name) {
  return lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

std::optional<std::string> read_attribute(const std::filesystem::path& path, const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t got = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_attribute_of(int fd, const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Marks are set and taken away under one lock, so a download's verdict and the sync's new mark never
// interleave.
std::mutex& mark_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Short, as the file's attributes must stay within its inode: a separate attribute block would count
// as bytes held. Unique within the process by the counter, and between processes by its random start.
std::string fresh_mark() {
  static std::atomic<uint64_t> next = [] {
    uint64_t start = 0;
    platform::fill_random(std::span(reinterpret_cast<uint8_t*>(&start), sizeof start));
    return start;
  }();
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  std::string text;
  for (uint64_t value = next++; text.empty() || value != 0; value >>= 6) text += kDigits[value & 63];
  return text;
}

// The file is the download's still: nobody marked it anew since the download began.
bool still_marked(int fd, const std::string& mark) { return read_attribute_of(fd, kDehydratedAttribute) == mark; }

// The size the file had when marked, written after the mark's unique part: a download of that version
// writes nothing past it, whatever a download of an earlier one left there. None in a mark set before
// marks carried it.
std::optional<int64_t> marked_size(const std::string& mark) {
  const size_t dot = mark.find('.');
  if (dot == std::string::npos) return std::nullopt;
  int64_t size = -1;
  const char* end = mark.data() + mark.size();
  auto [stop, failure] = std::from_chars(mark.data() + dot + 1, end, size);
  if (failure != std::errc() || stop != end || size < 0) return std::nullopt;
  return size;
}

// Bytes past the marked size, left by a download of an earlier version, go (mark lock held).
void trim_to_mark(int fd, const std::string& mark) {
  const auto size = marked_size(mark);
  struct stat st {};
  if (size && ::fstat(fd, &st) == 0 && st.st_size > *size) (void)(::ftruncate(fd, *size) == 0);
}

}  // namespace

int mark_dehydrated(int fd, std::optional<int64_t> size) {
  struct stat st {};
  if (!size && ::fstat(fd, &st) != 0) return errno;
  std::lock_guard lock(mark_mutex());
  const std::string mark = fresh_mark() + "." + std::to_string(size.value_or(st.st_size));
  return ::fsetxattr(fd, kDehydratedAttribute, mark.data(), mark.size(), 0) == 0 ? 0 : errno;
}

struct PlaceholderFolder::Hydration {
  int64_t size = 0;
  // The dehydrated mark the download began under: a file marked again since holds other content.
  std::string mark;
  int64_t arrived = 0;  // bytes in place from offset 0
  // The least mark a waiting read needs: progress below it wakes nobody.
  int64_t wanted = std::numeric_limits<int64_t>::max();
  int holders = 0;
  // Failed, its bytes about to be dropped: no read may take them any more.
  bool failing = false;
  bool ended = false;
  bool hydrated = false;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

struct PlaceholderFolder::Request {
  OperationType answer_type = OperationType::TransferData;
  TransferKey key = 0;
  std::string relative;
  std::string identity;
  std::string path_text;
  std::string target_text;
  CallbackParameters parameters;
  // Owned by the request, so a callback still writing after its reader gave up never meets a reused
  // descriptor number.
  int target_fd = -1;
  ~Request() {
    if (target_fd >= 0) ::close(target_fd);
  }
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  bool answered = false;
  bool callback_returned = false;
  std::shared_ptr<Hydration> hydration;
  int32_t status = kStatusUnsuccessful;
};

PlaceholderFolder::PlaceholderFolder(std::filesystem::path root, std::filesystem::path backing, ConnectionKey key,
                                     std::span<const CallbackRegistration> callbacks)
    : root_(std::move(root)), backing_(std::move(backing)), key_(key) {
  for (const auto& entry : callbacks) {
    if (entry.type == CallbackType::None) break;
    if (entry.callback) callbacks_[entry.type] = entry.callback;
  }
}

std::optional<std::string> PlaceholderFolder::relative(const std::filesystem::path& path) const {
  auto normal = path.lexically_normal();
  auto root = root_.lexically_normal();
  auto it = normal.begin();
  for (auto part = root.begin(); part != root.end(); ++part) {
    if (part->empty()) continue;  // the trailing "" of a root written with a final slash
    if (it == normal.end() || *it != *part) return std::nullopt;
    ++it;
  }
  std::filesystem::path rest;
  for (; it != normal.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") return std::nullopt;
    rest /= *it;
  }
  return rest.string();
}

std::filesystem::path PlaceholderFolder::backing_path(const std::string& relative) const {
  return relative.empty() ? backing_ : backing_ / relative;
}

namespace {

bool valid_entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int set_attribute(const std::filesystem::path& path, const char* name, std::string_view value) {
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Makes one placeholder; returns 0 or an error number.
int make_placeholder(const std::filesystem::path& path, const PlaceholderCreateInfo& info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return EEXIST;
  if (info.file_attributes & kFileAttributeDirectory) {
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int failure = ::ftruncate(fd, std::max<int64_t>(info.file_size, 0)) == 0 ? 0 : errno;
    if (failure == 0) failure = mark_dehydrated(fd, std::max<int64_t>(info.file_size, 0));
    ::close(fd);
    if (failure != 0) {
      ::unlink(path.c_str());
      return failure;
    }
  }
  int failure = set_attribute(path, kIdentityAttribute, info.file_identity);
  if (failure == 0) failure = set_attribute(path, kPlaceholderAttribute, "1");
  if (failure != 0) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return failure;
}

}  // namespace

HResult PlaceholderFolder::create_placeholders(const std::string& relative_dir,
                                               std::span<PlaceholderCreateInfo> entries,
                                               uint32_t* entries_processed) {
  if (entries_processed) *entries_processed = 0;
  const auto dir = backing_path(relative_dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return hresult_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return hresult_from_errno(ENOTDIR);
  HResult overall = kHrOk;
  uint32_t processed = 0;
  for (auto& entry : entries) {
    int failure = valid_entry_name(entry.relative_file_name) ? make_placeholder(dir / entry.relative_file_name, entry)
                                                             : EINVAL;
    entry.result = hresult_from_errno(failure);
    if (failure != 0 && overall == kHrOk) overall = entry.result;
    ++processed;
  }
  if (entries_processed) *entries_processed = processed;
  return overall;
}

std::shared_ptr<PlaceholderFolder::Request> PlaceholderFolder::make_request(OperationType answer_type,
                                                                           const std::string& relative) const {
  auto request = std::make_shared<Request>();
  request->answer_type = answer_type;
  request->relative = relative;
  request->identity = read_attribute(backing_path(relative), kIdentityAttribute).value_or("");
  request->path_text = (root_ / relative).string();
  return request;
}

namespace {

// The folder whose callback this thread runs, so a close reached from inside it (the callback dropped
// the last hold on its layer) does not wait for itself.
thread_local const PlaceholderFolder* t_callback_folder = nullptr;

}  // namespace

int PlaceholderFolder::launch_locked(const std::shared_ptr<Request>& request, CallbackType type) {
  if (closed_) return EIO;
  auto found = callbacks_.find(type);
  if (found == callbacks_.end()) return type == CallbackType::FetchData ? EIO : -1;
  CallbackFunction callback = found->second;
  request->key = next_transfer_++;
  requests_[request->key] = request;
  ++callbacks_running_;
  // The callback gets a thread of its own, so the waiting thread (a file-system thread under FUSE)
  // stays free to notice that its reader gave up.
  std::thread([self = shared_from_this(), request, callback = std::move(callback)]() mutable {
    t_callback_folder = self.get();
    CallbackInfo info;
    info.connection_key = self->key_;
    info.transfer_key = request->key;
    info.request_key = request->key;
    if (!request->identity.empty()) {
      info.file_identity = reinterpret_cast<const uint8_t*>(request->identity.data());
      info.file_identity_length = static_cast<uint32_t>(request->identity.size());
    }
    info.normalized_path = request->path_text.c_str();
    info.cancelled = request->cancelled;
    request->parameters.rename.target_path = request->target_text.empty() ? nullptr : request->target_text.c_str();
    callback(&info, &request->parameters);
    // Whatever the callback captured goes before a close may count it as returned.
    callback = nullptr;
    std::lock_guard lock(self->mutex_);
    --self->callbacks_running_;
    request->callback_returned = true;
    // Returned without an answer: the download is over all the same.
    if (request->hydration) {
      self->end_hydration_locked(*request->hydration, request->answered && request->status == kStatusSuccess);
      self->requests_.erase(request->key);
    }
    self->answered_.notify_all();
  }).detach();
  return 0;
}

int PlaceholderFolder::run(const std::shared_ptr<Request>& request, CallbackType type,
                           const std::function<bool()>& gave_up) {
  std::unique_lock lock(mutex_);
  if (int launched = launch_locked(request, type); launched != 0) return launched < 0 ? 0 : launched;
  int outcome = EIO;
  while (true) {
    if (request->answered) {
      outcome = request->status == kStatusSuccess ? 0 : EIO;
      break;
    }
    if (request->callback_returned || closed_) break;  // no answer: the operation fails
    answered_.wait_for(lock, std::chrono::milliseconds(50));
    if (!request->answered && gave_up && gave_up()) {
      request->cancelled->store(true);
      outcome = EINTR;
      break;
    }
  }
  requests_.erase(request->key);
  return outcome;
}

std::shared_ptr<PlaceholderFolder::Hydration> PlaceholderFolder::join_hydration(const std::string& relative,
                                                                               int* failure) {
  *failure = 0;
  const auto path = backing_path(relative);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *failure = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) return nullptr;
  auto request = make_request(OperationType::TransferData, relative);
  std::lock_guard lock(mutex_);
  if (closed_) {
    *failure = EIO;
    return nullptr;
  }
  // Looked at under the lock: a hydration that just ended took the mark away before it left.
  const auto mark = read_attribute(path, kDehydratedAttribute);
  const auto inode = static_cast<uint64_t>(st.st_ino);
  if (auto found = hydrations_.find(inode); found != hydrations_.end()) {
    if (!mark || *mark == found->second->mark) {
      // A download given up but not yet stopped is taken up again rather than started twice.
      found->second->cancelled->store(false);
      ++found->second->holders;
      return found->second;
    }
    // Marked anew since (the sync dropped the content for a newer version): that download is of
    // bytes the file no longer stands for.
    found->second->cancelled->store(true);
    hydrations_.erase(found);
    answered_.notify_all();
  }
  if (!mark) return nullptr;
  // The marked size, not the file's: a download of an earlier version may have written past it.
  const int64_t size = marked_size(*mark).value_or(st.st_size);
  request->parameters.fetch_data.required_file_offset = 0;
  request->parameters.fetch_data.required_length = size;
  // Readable too, so the download can check what it wrote from the file itself.
  request->target_fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (request->target_fd < 0) {
    *failure = errno;
    return nullptr;
  }
  {
    std::lock_guard marks(mark_mutex());
    if (still_marked(request->target_fd, *mark)) trim_to_mark(request->target_fd, *mark);
  }
  request->parameters.fetch_data.target_fd = request->target_fd;
  auto hydration = std::make_shared<Hydration>();
  hydration->size = size;
  hydration->mark = *mark;
  hydration->cancelled = request->cancelled;
  hydration->holders = 1;
  request->hydration = hydration;
  if (int launched = launch_locked(request, CallbackType::FetchData); launched != 0) {
    *failure = launched;
    return nullptr;
  }
  hydrations_[inode] = hydration;
  started_over_.erase(relative);
  return hydration;
}

void PlaceholderFolder::drop_refused_bytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lock(mutex_);
  std::lock_guard marks(mark_mutex());
  const auto mark = read_attribute_of(fd, kDehydratedAttribute);
  const auto size = mark ? marked_size(*mark) : std::nullopt;
  if (!size) return;  // written over through the mount: the bytes are the writer's
  auto found = hydrations_.find(static_cast<uint64_t>(st.st_ino));
  if (found != hydrations_.end() && found->second->mark == *mark) {
    trim_to_mark(fd, *mark);
    return;
  }
  (void)(::ftruncate(fd, 0) == 0 && ::ftruncate(fd, *size) == 0);
}

void PlaceholderFolder::end_hydration_locked(Hydration& hydration, bool hydrated) {
  if (hydration.ended) return;
  hydration.ended = true;
  hydration.hydrated = hydrated;
  for (auto it = hydrations_.begin(); it != hydrations_.end(); ++it) {
    if (it->second.get() == &hydration) {
      hydrations_.erase(it);
      break;
    }
  }
  answered_.notify_all();
}

void PlaceholderFolder::let_go_locked(HydrationShare& share) {
  if (!share.hydration || !share.holding) return;
  share.holding = false;
  Hydration& hydration = *share.hydration;
  // Bytes still missing and nobody left to read them: the download stops. One that has everything
  // goes on to its verdict.
  if (--hydration.holders <= 0 && !hydration.ended && hydration.arrived < hydration.size) {
    hydration.cancelled->store(true);
    answered_.notify_all();
  }
}

int PlaceholderFolder::wait_for_bytes(HydrationShare& share, int64_t end, const std::function<bool()>& gave_up) {
  if (!share.hydration) return 0;
  Hydration& hydration = *share.hydration;
  std::unique_lock lock(mutex_);
  while (true) {
    if (hydration.ended) return hydration.hydrated ? 0 : EIO;
    // A read that reaches the end (an empty file's only one) hears the verdict first: whoever has read
    // the whole file finds it fetched or failed, never still to be judged (a scan right after it would
    // find nothing agreed, and a stop then would lose the verdict).
    const int64_t needed = std::min(end, hydration.size);
    if (end >= 0 && needed < hydration.size && hydration.arrived >= needed) return 0;
    if (closed_ || hydration.cancelled->load()) return EIO;
    if (end >= 0) hydration.wanted = std::min(hydration.wanted, needed);
    answered_.wait_for(lock, std::chrono::milliseconds(50));
    if (gave_up && gave_up()) {
      let_go_locked(share);
      return EINTR;
    }
  }
}

int PlaceholderFolder::kept_bytes(HydrationShare& share, int64_t end) {
  if (!share.hydration) return 0;
  Hydration& hydration = *share.hydration;
  std::lock_guard lock(mutex_);
  if (hydration.ended) return hydration.hydrated ? 0 : EIO;
  if (hydration.failing || closed_) return EIO;
  return hydration.arrived >= std::min(end, hydration.size) ? 0 : EAGAIN;
}

int PlaceholderFolder::start_streaming(const std::string& relative, const std::function<bool()>& gave_up,
                                       HydrationShare& share) {
  int failure = 0;
  share.hydration = join_hydration(relative, &failure);
  if (!share.hydration) return failure;
  share.holding = true;
  failure = wait_for_bytes(share, 1, gave_up);
  if (failure != 0) release(share);
  return failure;
}

void PlaceholderFolder::release(HydrationShare& share) {
  std::lock_guard lock(mutex_);
  let_go_locked(share);
}

int PlaceholderFolder::hydrate(const std::string& relative, const std::function<bool()>& gave_up) {
  HydrationShare share;
  int failure = 0;
  share.hydration = join_hydration(relative, &failure);
  if (!share.hydration) return failure;
  share.holding = true;
  failure = wait_for_bytes(share, -1, gave_up);
  release(share);
  return failure;
}

int PlaceholderFolder::settle_hydration(const std::string& relative, const std::function<bool()>& gave_up) {
  HydrationShare share;
  {
    // Joined under the same lock that finds it, so a download that just ended is never started again.
    struct stat st {};
    if (::lstat(backing_path(relative).c_str(), &st) != 0) return 0;
    std::lock_guard lock(mutex_);
    auto found = hydrations_.find(static_cast<uint64_t>(st.st_ino));
    if (found == hydrations_.end()) return 0;
    ++found->second->holders;
    share.hydration = found->second;
    share.holding = true;
  }
  const int failure = wait_for_bytes(share, -1, gave_up);
  release(share);
  return failure;
}

bool PlaceholderFolder::take_started_over(const std::string& relative) {
  std::lock_guard lock(mutex_);
  return started_over_.erase(relative) > 0;
}

int PlaceholderFolder::notify_delete(const std::string& relative) {
  const auto path = backing_path(relative);
  // Only placeholders are the provider's business; the user's own entries come and go freely.
  if (!has_attribute(path, kPlaceholderAttribute)) return 0;
  return run(make_request(OperationType::AckDelete, relative), CallbackType::NotifyDelete, {});
}

int PlaceholderFolder::notify_rename(const std::string& from, const std::string& to) {
  const auto path = backing_path(from);
  if (!has_attribute(path, kPlaceholderAttribute)) return 0;
  auto request = make_request(OperationType::AckRename, from);
  request->target_text = (root_ / to).string();
  return run(request, CallbackType::NotifyRename, {});
}

void PlaceholderFolder::populate(const std::string& relative_dir) {
  {
    std::lock_guard lock(mutex_);
    if (!populated_.insert(relative_dir).second) return;
  }
  (void)run(make_request(OperationType::TransferPlaceholders, relative_dir), CallbackType::FetchPlaceholders, {});
}

HResult PlaceholderFolder::execute(const OperationInfo& info, const OperationParameters& parameters) {
  std::shared_ptr<Request> request;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return kHrNotConnected;
    if (info.connection_key != key_) return kHrInvalidRequest;
    auto found = requests_.find(info.transfer_key);
    if (found == requests_.end() || found->second->answered) return kHrInvalidRequest;
    request = found->second;
    if (request->answer_type != info.type) return kHrInvalidRequest;
  }
  int32_t status = kStatusUnsuccessful;
  switch (info.type) {
    case OperationType::TransferData: {
      const auto& data = parameters.transfer_data;
      status = data.completion_status;
      if (data.in_place && data.progress) {
        const int64_t size = request->parameters.fetch_data.required_length;
        if (!request->hydration || status != kStatusSuccess || data.offset != 0 || data.length < 0 ||
            data.length > size)
          return kHrInvalidArg;
        std::lock_guard lock(mutex_);
        if (request->answered || request->cancelled->load()) return kHrInvalidRequest;
        Hydration& hydration = *request->hydration;
        if (data.length < hydration.arrived) started_over_.insert(request->relative);
        hydration.arrived = data.length;
        if (hydration.arrived >= hydration.wanted) {
          hydration.wanted = std::numeric_limits<int64_t>::max();
          answered_.notify_all();
        }
        return kHrOk;
      }
      if (status == kStatusSuccess) {
        // The whole file in one transfer: anything else would leave a mix of old and new bytes.
        const int64_t size = request->parameters.fetch_data.required_length;
        if (data.offset != 0 || data.length != size) {
          if (data.in_place && request->target_fd >= 0 && ::ftruncate(request->target_fd, size) != 0)
            return hresult_from_errno(errno);
          return kHrInvalidArg;
        }
        if (request->target_fd < 0) return kHrInvalidArg;
        if (!data.in_place) {
          if (data.length > 0 && data.buffer == nullptr) return kHrInvalidArg;
          const auto* bytes = static_cast<const char*>(data.buffer);
          for (int64_t done = 0; done < data.length;) {
            ssize_t put = ::pwrite(request->target_fd, bytes + done, static_cast<size_t>(data.length - done), done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return hresult_from_errno(EIO);
            done += put;
          }
        }
        {
          std::lock_guard marks(mark_mutex());
          if (still_marked(request->target_fd, request->hydration->mark)) {
            trim_to_mark(request->target_fd, request->hydration->mark);
            if (::fremovexattr(request->target_fd, kDehydratedAttribute) != 0 && errno != ENODATA)
              return hresult_from_errno(errno);
            break;
          }
        }
        // Marked anew while the bytes came: they are of an earlier version, and the mark stays.
        drop_refused_bytes(request->target_fd);
        return kHrNotInSync;
      } else if (request->target_fd >= 0) {
        // Bytes that failed their checks are not kept: the file stays an empty placeholder of its size.
        // A file marked anew since is no longer this download's to touch. Reads stop taking them first.
        if (request->hydration) {
          std::lock_guard lock(mutex_);
          request->hydration->failing = true;
          answered_.notify_all();
        }
        const int64_t size = request->parameters.fetch_data.required_length;
        bool marked_anew = false;
        {
          std::lock_guard marks(mark_mutex());
          marked_anew = request->hydration && !still_marked(request->target_fd, request->hydration->mark);
          if (!marked_anew && request->hydration &&
              (::ftruncate(request->target_fd, 0) != 0 || ::ftruncate(request->target_fd, size) != 0))
            return hresult_from_errno(errno);
        }
        // Marked anew or written over since: the failure was of bytes the file no longer stands for
        // (checked from the file itself, they may have failed for that alone), and no failure of it.
        if (marked_anew) {
          drop_refused_bytes(request->target_fd);
          return kHrNotInSync;
        }
      }
      break;
    }
    case OperationType::TransferPlaceholders: status = parameters.transfer_placeholders.completion_status; break;
    case OperationType::AckDelete:
    case OperationType::AckRename: status = parameters.ack.completion_status; break;
  }
  std::lock_guard lock(mutex_);
  // The verdict stands whoever still waits: the mark above went only with bytes that passed.
  if (request->hydration) end_hydration_locked(*request->hydration, status == kStatusSuccess);
  if (request->answered || request->cancelled->load()) return kHrInvalidRequest;
  request->answered = true;
  request->status = status;
  answered_.notify_all();
  return kHrOk;
}

void PlaceholderFolder::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // Nobody can take their answers any more: the callbacks under way, downloads above all, stop at
  // their next check rather than run to their end.
  for (auto& [key, request] : requests_) request->cancelled->store(true);
  for (auto& [inode, hydration] : hydrations_) {
    hydration->ended = true;
    hydration->cancelled->store(true);
  }
  hydrations_.clear();
  answered_.notify_all();
  // What a callback captured (the provider's state, its log) may go once this returns, so the ones
  // under way are waited for. Cancelled, they end within moments; one stuck for good holds the close
  // only for the limit, and keeps this folder alive by its own hold on it.
  const int own = t_callback_folder == this ? 1 : 0;
  const auto deadline = clock().monotonic_now() + kCallbackReturnLimit;
  while (callbacks_running_ > own && clock().monotonic_now() < deadline)
    answered_.wait_for(lock, std::chrono::milliseconds(50));
}

}  // namespace velmora::platform
