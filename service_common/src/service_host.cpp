// The Linux service host: foreground run, signals as the STOP control, systemd notifications,
// and the listener both services serve their APIs with.
#include "service_common/src/service_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "base/os_error.h"

namespace velmora::service {

void StopChannel::send() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  signal_.notify_all();
}

bool StopChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

bool StopChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return signal_.wait_for(lock, limit, [&] { return pending_ > 0; });
}

uint32_t on_service_control(uint32_t control, StopChannel& channel) {
  switch (control) {
    case kControlStop:
      channel.send();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

Status notify_service_manager(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (!socket_path || !*socket_path) return {};
  std::string path = socket_path;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error("notify socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  else length += 1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<struct sockaddr*>(&address), length);
  int error = errno;
  ::close(fd);
  if (sent < 0) return os_error(error);
  return {};
}

Status report_service_status(ServiceState state, int exit_code) {
  if (state == ServiceState::running) return notify_service_manager("READY=1\nSTATUS=running");
  return notify_service_manager("STOPPING=1\nSTATUS=stopped\nEXIT_STATUS=" + std::to_string(exit_code));
}

Result<int> start_service_dispatcher(std::string_view service_name, const ServiceMain& service_main) {
  if (service_name.find('\0') != std::string_view::npos) return Error("service name");
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  // Blocked before the main's thread starts, so every thread inherits the mask and only this
  // thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  StopChannel channel;
  std::atomic<bool> done{false};
  int exit_code = 0;
  std::thread main_thread([&] {
    exit_code = service_main(channel);
    done = true;
  });
  struct timespec poll_interval {0, 100 * 1000 * 1000};
  while (!done) {
    int signal = sigtimedwait(&stop_signals, nullptr, &poll_interval);
    if (signal == SIGTERM || signal == SIGINT) on_service_control(kControlStop, channel);
  }
  main_thread.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return exit_code;
}

Result<int> bind_loopback_listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
    int error = errno;
    ::close(fd);
    return os_error(error);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    return os_error(error);
  }
  return fd;
}

uint16_t listener_port(int listen_fd) {
  struct sockaddr_in address {};
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

namespace {

constexpr const char* kNotLoopbackListener = "not a TCP listener on 127.0.0.1";

// A decimal number without sign or trailing text; none otherwise.
std::optional<long long> decimal(const char* text) {
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

Status check_loopback_listener(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return os_error(errno);
  size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return os_error(errno);
  struct sockaddr_storage bound {};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) return os_error(errno);
  // Only 127.0.0.1 keeps the API off the network, whatever the socket unit says.
  const auto* ipv4 = reinterpret_cast<const struct sockaddr_in*>(&bound);
  if (type != SOCK_STREAM || !listening || bound.ss_family != AF_INET ||
      ipv4->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return Error(kNotLoopbackListener);
  return {};
}

}  // namespace

Result<std::optional<int>> handed_over_listener(const char* listen_pid, const char* listen_fds, pid_t self,
                                                int first_fd) {
  // Meant for another process (a parent that did not clear them): not ours to take.
  std::optional<long long> pid = decimal(listen_pid);
  if (!pid || *pid != self) return std::optional<int>();
  std::optional<long long> count = decimal(listen_fds);
  if (!count) return Error("LISTEN_FDS is not a number");
  if (*count == 0) return std::optional<int>();
  if (*count != 1) return Error("LISTEN_FDS is " + std::to_string(*count) + ", not 1");
  int fd = first_fd;
  if (Status checked = check_loopback_listener(fd); !checked.ok())
    return std::move(checked).error().context("descriptor " + std::to_string(fd));
  int fd_flags = ::fcntl(fd, F_GETFD);
  int flags = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return os_error(errno);
  return std::optional<int>(fd);
}

Result<std::optional<int>> take_handed_over_listener() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (!pid && !count) return std::optional<int>();
  std::string pid_text = pid ? pid : "";
  std::string count_text = count ? count : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  return handed_over_listener(pid ? pid_text.c_str() : nullptr, count ? count_text.c_str() : nullptr, ::getpid(), 3)
      .context("take the socket the service manager handed over");
}

namespace {

// Deadlines on the monotonic clock: a step of the wall clock moves none of them.
using TimePoint = std::chrono::steady_clock::time_point;

// Complete requests waiting for a worker. Workers are started as requests come, up to the limit;
// a few stay waiting for the next request once nothing is left (starting a thread per request
// costs more than serving a short one), the rest end, and all of them end once the queue is
// closed. When every worker is idle, freed memory goes back to the system once enough request
// bytes went through since the last time.
class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
 public:
  WorkQueue(RequestHandler serve, size_t max_workers) : serve_(std::move(serve)), max_workers_(max_workers) {}

  void push(int fd, HttpRequest request) {
    size_t size = request.body.size();
    push_job({fd, std::move(request), {}}, size);
  }

  // The rest of a reply the reading thread began and the socket could not take at once.
  void push_unsent(int fd, std::string unsent) { push_job({fd, std::nullopt, std::move(unsent)}, 0); }

  // Request bytes the reading thread answered itself count towards the give-back too, which it
  // does itself when no worker is busy.
  void count_answered(size_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_since_trim_ += bytes;
  }
  void trim_if_idle() {
    std::unique_lock lock(mutex_);
    if (bytes_since_trim_ < kTrimAfter || idle_ != workers_ || !waiting_.empty()) return;
    bytes_since_trim_ = 0;
    lock.unlock();
    ::malloc_trim(0);
  }

  // Idle workers end, and busy ones once their request is served.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work_came_.notify_all();
  }

 private:
  struct Job {
    int fd;
    std::optional<HttpRequest> request;  // none: only `unsent` is left to write
    std::string unsent;
  };

  void push_job(Job job, size_t size) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(job));
    bytes_since_trim_ += size;
    if (idle_ > waiting_.size() - 1) {
      work_came_.notify_one();
      return;
    }
    if (workers_ >= max_workers_) return;
    ++workers_;
    lock.unlock();
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (...) {
      // The system refused a thread: the ones running take the request; with none, it is dropped.
      lock.lock();
      --workers_;
      if (workers_ == 0 && !waiting_.empty()) {
        ::close(waiting_.back().fd);
        waiting_.pop_back();
      }
    }
  }

  void work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      while (waiting_.empty()) {
        bool leave = closed_ || idle_ >= kKeptIdle;
        bool trim = idle_ + 1 == workers_ && bytes_since_trim_ >= kTrimAfter;
        if (trim) bytes_since_trim_ = 0;
        if (leave) --workers_;
        if (trim) {
          lock.unlock();
          ::malloc_trim(0);
          lock.lock();
        }
        if (leave) return;
        ++idle_;
        work_came_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
        --idle_;
      }
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      if (job.request) {
        serve_(job.fd, std::move(*job.request));
        continue;
      }
      (void)send_all(job.fd, job.unsent);
      ::close(job.fd);
    }
  }

  static constexpr size_t kTrimAfter = size_t{1} << 20;
  static constexpr size_t kKeptIdle = 4;
  RequestHandler serve_;
  size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable work_came_;
  std::deque<Job> waiting_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool closed_ = false;
  size_t bytes_since_trim_ = 0;
};

struct Reading {
  RequestAssembler assembler;
  TimePoint deadline;
  uint64_t order;
  bool watched = false;    // in the epoll set
  bool head_done = false;  // its head was finished and checked
};

// The reading stage: one epoll set over the listener and every connection still being read.
// Connections stay in blocking mode (their reads here never wait), as the workers want them; the
// reply's send limit comes from the listener, set once.
class ReadingStage {
 public:
  ReadingStage(int epoll_fd, const RequestReaderSettings& reader, const ListenerLimits& limits,
               std::shared_ptr<WorkQueue> queue, QuickReply quick, HeadCheck check)
      : epoll_fd_(epoll_fd),
        reader_(reader),
        limits_(limits),
        queue_(std::move(queue)),
        quick_(std::move(quick)),
        check_(std::move(check)) {}

  ~ReadingStage() {
    queue_->close();
    for (auto& [fd, reading] : reading_) ::close(fd);
  }

  // Takes what the listener has; the error number when accept fails for good, else 0.
  int accept_all(int listen_fd) {
    for (int taken = 0; taken < 256; ++taken) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return 0;
        if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return error;
        // Out of descriptors: the oldest unfinished request makes room for the next one.
        if (close_oldest() >= 0) continue;
        return 0;
      }
      if (reading_.size() >= limits_.max_reading) close_oldest();
      uint64_t order = next_order_++;
      auto entry = reading_.emplace(fd, Reading{RequestAssembler(reader_), clock().monotonic_now() + reader_.request_deadline, order}).first;
      by_age_.emplace(order, fd);
      // The request mostly comes with the connection: it is read before anything waits for more.
      if (!read_some(entry)) continue;
      struct epoll_event event {};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        drop(entry);
        continue;
      }
      entry->second.watched = true;
    }
    return 0;
  }

  void read_from(int fd) {
    auto found = reading_.find(fd);
    if (found != reading_.end()) read_some(found);
  }

  // Nothing is being read: a moment to give memory back. What the connections held counts only
  // now, so a trim never holds the allocator while others are still coming.
  void settle() {
    if (!reading_.empty()) return;
    if (released_bytes_ > 0) queue_->count_answered(released_bytes_);
    released_bytes_ = 0;
    queue_->trim_if_idle();
  }

  void expire(TimePoint now) {
    while (!by_age_.empty()) {
      auto found = reading_.find(by_age_.begin()->second);
      if (found->second.deadline > now) return;
      drop(found);
    }
  }

 private:
  using Entry = std::unordered_map<int, Reading>::iterator;

  // One read of what has come; false once the connection left the stage (served or dropped).
  bool read_some(Entry found) {
    int fd = found->first;
    static thread_local char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return drop(found), false;
    Reading& reading = found->second;
    std::string_view bytes(chunk, static_cast<size_t>(n));
    Result<size_t> taken = feed(found, bytes);
    if (!taken.ok()) return drop(found), false;
    if (reading.assembler.head_complete() && !reading.head_done) {
      head_done(reading);
      RequestHead head = reading.assembler.head();
      if (!head.has_request_line()) return drop(found), false;
      // Refused on its head alone: the body is never read.
      std::optional<std::string> refusal = check_ ? check_(head) : std::nullopt;
      if (refusal) {
        forget(found);
        answer(fd, *refusal);
        return false;
      }
      if (*taken < bytes.size()) (void)feed(found, bytes.substr(*taken));
    }
    if (reading.assembler.complete()) return hand_over(found), false;
    bool kept = true;
    while (buffered_ > limits_.max_buffered || head_buffered_ > limits_.max_head_buffered) {
      int closed = close_oldest();
      if (closed < 0) break;
      kept = kept && closed != fd;
    }
    return kept;
  }

  Result<size_t> feed(Entry found, std::string_view bytes) {
    Reading& reading = found->second;
    size_t before = reading.assembler.buffered();
    Result<size_t> taken = reading.assembler.feed(bytes);
    size_t grown = reading.assembler.buffered() - before;
    buffered_ += grown;
    if (!reading.head_done && grown > 0) {
      // Listed once it holds something: closing one that holds nothing frees nothing, and the
      // token holder's connection, accepted before its request came, is such a one.
      if (before == 0) unfinished_heads_.emplace(reading.order, found->first);
      head_buffered_ += grown;
    }
    return taken;
  }

  void head_done(Reading& reading) {
    reading.head_done = true;
    head_buffered_ -= reading.assembler.buffered();
    unfinished_heads_.erase(reading.order);
  }

  // The oldest connection holding part of a head, else the oldest of all; its descriptor, -1 when
  // none is left.
  int close_oldest() {
    const std::map<uint64_t, int>& from = unfinished_heads_.empty() ? by_age_ : unfinished_heads_;
    if (from.empty()) return -1;
    int fd = from.begin()->second;
    drop(reading_.find(fd));
    return fd;
  }

  // Takes the connection out of the stage; what it held counts towards giving memory back.
  void forget(Entry entry) {
    Reading& reading = entry->second;
    if (reading.watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->first, nullptr);
    size_t held = reading.assembler.buffered();
    buffered_ -= held;
    if (!reading.head_done) {
      head_buffered_ -= held;
      unfinished_heads_.erase(reading.order);
    }
    by_age_.erase(reading.order);
    reading_.erase(entry);
    released_bytes_ += held + kBookkeepingBytes;
  }

  void drop(Entry entry) {
    int fd = entry->first;
    forget(entry);
    ::close(fd);
  }

  void hand_over(Entry entry) {
    int fd = entry->first;
    Result<HttpRequest> request = entry->second.assembler.take();
    forget(entry);
    if (!request.ok()) {
      ::close(fd);
      return;
    }
    std::optional<std::string> reply = quick_ ? quick_(*request) : std::nullopt;
    if (!reply) return queue_->push(fd, std::move(request).value());
    queue_->count_answered(request->body.size());
    answer(fd, *reply);
  }

  // A fresh connection's send buffer takes a short reply whole; the rest, if any, goes to a
  // worker so this thread never waits on a peer.
  void answer(int fd, const std::string& reply) {
    ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) sent = 0;
    if (sent < 0 || static_cast<size_t>(sent) == reply.size()) {
      ::close(fd);
      return;
    }
    queue_->push_unsent(fd, reply.substr(static_cast<size_t>(sent)));
  }

  int epoll_fd_;
  const RequestReaderSettings& reader_;
  const ListenerLimits& limits_;
  std::shared_ptr<WorkQueue> queue_;
  QuickReply quick_;
  HeadCheck check_;
  std::unordered_map<int, Reading> reading_;
  std::map<uint64_t, int> by_age_;            // every connection being read, oldest first
  std::map<uint64_t, int> unfinished_heads_;  // those holding part of a head
  uint64_t next_order_ = 0;
  size_t buffered_ = 0;
  size_t head_buffered_ = 0;
  // About what a connection's entries and buffers take besides its bytes: a thousand connections
  // are worth a trim once they are gone.
  static constexpr size_t kBookkeepingBytes = 1024;
  size_t released_bytes_ = 0;
};

// Idle connections are descriptors too: the soft limit goes up to what the system allows.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Status run_request_loop(int listen_fd, StopChannel& stop, const RequestReaderSettings& reader, RequestHandler serve,
                        const ListenerLimits& limits, QuickReply quick, HeadCheck check) {
  raise_descriptor_limit();
  // Request buffers of up to a MiB come and go: mapped on their own, each goes back to the system
  // when it is freed. Left to adjust itself, the threshold climbs past them after the first few,
  // and a reading or worker thread's arena then keeps megabytes that no trim returns.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Accepted connections take the listener's send limit: a reply never waits on a peer that
  // stopped reading longer than a request may take.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(reader.request_deadline).count();
  struct timeval send_limit {};
  send_limit.tv_sec = micros / 1000000;
  send_limit.tv_usec = micros % 1000000;
  if (::setsockopt(listen_fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0) return os_error(errno);
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return os_error(errno);
  struct epoll_event listen_event {};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = listen_fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listen_event) != 0) {
    int error = errno;
    ::close(epoll_fd);
    return os_error(error);
  }
  Status outcome;
  {
    ReadingStage stage(epoll_fd, reader, limits, std::make_shared<WorkQueue>(std::move(serve), limits.max_workers),
                       std::move(quick), std::move(check));
    std::array<struct epoll_event, 256> events;
    while (!stop.try_receive()) {
      // A stop and an expired deadline are both seen within 100 ms.
      int count = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
      if (count < 0 && errno != EINTR) {
        outcome = os_error(errno);
        break;
      }
      // New connections first: reading the others never keeps one waiting in the backlog.
      int accept_error = 0;
      for (int i = 0; i < count; ++i)
        if (events[i].data.fd == listen_fd) accept_error = stage.accept_all(listen_fd);
      for (int i = 0; i < count && accept_error == 0; ++i)
        if (events[i].data.fd != listen_fd) stage.read_from(events[i].data.fd);
      if (accept_error != 0) {
        outcome = os_error(accept_error);
        break;
      }
      stage.expire(clock().monotonic_now());
      stage.settle();
    }
  }
  ::close(epoll_fd);
  return outcome;
}

Result<std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(os_error_text(ec.value()));
  return path.string();
}

}  // namespace velmora::service
