// The service host: controls, signals as STOP, notifications, the listener's reading stage and
// its limits, and the service log line.
#include "service_common/src/service_host.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "service_common/src/service_log.h"
#include "service_common/src/shared_folder.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Exercises the host with real sockets, signals, environment variables and files instead of mocks.
// Most request tests build a RunningLoop, which binds a loopback port, runs run_request_loop on a
// thread of its own and stops it when the object goes. The test then plays the client, sending
// whole, cut or stalled requests, and reads what came back from echo_request on a worker, from the
// head check or from the quick reply. Deadline tests install a ManualClock before the loop starts,
// so minutes of waiting become one call. Log, status and handed-over socket tests set up their own
// files, sockets and variables and compare exact texts.
TEST(ServiceControl, OnlyStopSendsAndOnlyStopAndInterrogateAreAnswered) {
  struct Case {
    uint32_t control;
    uint32_t answer;
    bool sends;
  };
  const Case cases[] = {
      {kControlStop, kNoError, true},
      {kControlInterrogate, kNoError, false},
      {kControlPause, kErrorCallNotImplemented, false},
      {kControlShutdown, kErrorCallNotImplemented, false},
      {kControlPreshutdown, kErrorCallNotImplemented, false},
      {0xDEADBEEF, kErrorCallNotImplemented, false},
  };
  // A fresh channel for each control keeps a stop sent by one case from being received in the
  // next.
  for (const Case& c : cases) {
    StopChannel channel;
    EXPECT_EQ(on_service_control(c.control, channel), c.answer) << c.control;
    EXPECT_EQ(channel.try_receive(), c.sends) << c.control;
    // The first receive took the stop, so a second must find nothing: one stop control sends
    // exactly one stop.
    EXPECT_FALSE(channel.try_receive());
  }
}

TEST(ServiceDispatcher, TerminateAndInterruptSignalsAreStop) {
  for (int signal : {SIGTERM, SIGINT}) {
    // Taken before the call, so the signal goes to the thread that called
    // start_service_dispatcher, whichever thread the body runs on.
    pthread_t host = pthread_self();
    Result<int> code = start_service_dispatcher("VelmoraTest", [&](StopChannel& stop) {
      pthread_kill(host, signal);
      // The body's value comes back as the dispatcher's result, so 7 proves the stop arrived and 3
      // means the wait ran out. The limit turns a lost signal into a failure instead of a hang.
      return stop.wait_for(std::chrono::seconds(5)) ? 7 : 3;
    });
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 7) << "signal " << signal;
  }
}

TEST(ServiceDispatcher, NameWithANulIsRefused) {
  // The length is given because a string_view made from the bare literal would end at the NUL and
  // hold just "a", a name with nothing wrong in it.
  Result<int> code = start_service_dispatcher(std::string_view("a\0b", 3), [](StopChannel&) { return 0; });
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().full(), "service name");
}

TEST(ServiceNotification, RunningAndStoppedReachTheNotifySocket) {
  int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The process id keeps test runs at the same time on one machine from binding the same name. The
  // @ stands for the leading NUL of an abstract socket name.
  std::string name = "@velmora-notify-test-" + std::to_string(::getpid());
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Copying starts after the @, so sun_path[0] keeps its zero from the initialiser. That zero puts
  // the name in the abstract namespace, where no file is left behind to remove.
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  // The length counts the leading NUL and the name but no padding. With the whole structure's size
  // the trailing zeros would belong to the name, and a sender using the short one would not reach
  // this socket.
  ASSERT_EQ(::bind(receiver, reinterpret_cast<struct sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
            0);
  ScopedEnv socket("NOTIFY_SOCKET", name.c_str());
  // Both datagrams wait in the receiver's queue, and each recv below takes one, in the order they
  // were sent.
  ASSERT_TRUE(report_service_status(ServiceState::running).ok());
  ASSERT_TRUE(report_service_status(ServiceState::stopped, 1).ok());
  char buffer[256];
  ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
  // A failed recv gives -1, which would be a huge length for the string; zero makes it empty, so
  // the search fails as an ordinary expectation.
  EXPECT_NE(std::string(buffer, n > 0 ? n : 0).find("READY=1"), std::string::npos);
  n = ::recv(receiver, buffer, sizeof buffer, 0);
  std::string stopped(buffer, n > 0 ? n : 0);
  EXPECT_NE(stopped.find("STOPPING=1"), std::string::npos);
  EXPECT_NE(stopped.find("EXIT_STATUS=1"), std::string::npos);
  ::close(receiver);

  // Without the variable there is nobody to tell, and that must count as success, or the service
  // could not run outside a service manager.
  ScopedEnv unset("NOTIFY_SOCKET", nullptr);
  EXPECT_TRUE(report_service_status(ServiceState::running).ok());
}

RequestReaderSettings loop_reader() {
  RequestReaderSettings reader;
  // The deadline tests advance the clock by 6 seconds to pass this limit, and other tests wait at
  // most 2 seconds so that it cannot be what closed a connection. Change them together.
  reader.request_deadline = std::chrono::seconds(5);
  reader.too_large_text = "too large";
  return reader;
}

// Answers "<method> <path> <body>" to every request.
void echo_request(int fd, HttpRequest request) {
  // An empty body still leaves the second space, so GET /b is answered "GET /b " with a trailing
  // blank that the tests expect. The handler owns the descriptor, and closing it marks the end of
  // the reply.
  std::string text = request.method + " " + request.path + " " + request.body;
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::close(fd);
}

// The listener under test on a thread of its own, stopped and closed with the object.
class RunningLoop {
 public:
  // The defaults give the plain echo loop; a test passes just the limits, handler, reply or check
  // it is about.
  explicit RunningLoop(ListenerLimits limits = {}, RequestHandler serve = echo_request,
                       RequestReaderSettings reader = loop_reader(), QuickReply quick = {}, HeadCheck check = {})
      : reader_(std::move(reader)), limits_(limits) {
    // Port 0 lets the kernel pick a free port, which is read back for the clients, so tests can
    // run side by side.
    listener_ = *bind_loopback_listener(0);
    port_ = listener_port(listener_);
    // The thread works on this object's members through the captured pointer, so the object must
    // stay where it is and outlive the thread. Starting it last means the listener and settings
    // are ready before it reads them.
    loop_ = std::async(std::launch::async, [this, serve, quick, check] {
      return run_request_loop(listener_, stop_, reader_, serve, limits_, quick, check);
    });
  }
  ~RunningLoop() {
    // After finish() the future is no longer valid, so a test that ended the loop itself does not
    // stop it and close the listener a second time here.
    if (loop_.valid()) (void)finish();
  }
  // To be called at most once, since get() uses up the future. The order matters: the listener is
  // closed after the loop has returned, so the loop never polls a descriptor number that has been
  // closed or reused.
  Status finish() {
    stop_.send();
    Status outcome = loop_.get();
    ::close(listener_);
    return outcome;
  }
  uint16_t port() const { return port_; }

 private:
  RequestReaderSettings reader_;
  ListenerLimits limits_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Shared by the loop's thread, which waits on it, and the thread that calls finish().
  StopChannel stop_;
  std::future<Status> loop_;
};

// The default text has a request line but no blank line to end the head, so the connection stays
// in the reading stage. The caller owns the descriptor.
int open_stalled(uint16_t port, std::string_view bytes = "GET /status HTTP/1.1\r\n") {
  int fd = testing::open_raw_connection(port, bytes);
  EXPECT_GE(fd, 0);
  return fd;
}

using testing::closed_by_server;

TEST(RequestLoop, HandsCompleteRequestsToWorkersAndEndsOnStop) {
  RunningLoop loop;
  // The cuts fall inside a header name and inside the body, and the second piece carries the end
  // of the head together with the first body byte. That x must be kept and joined with yz to make
  // the three announced bytes.
  EXPECT_EQ(testing::send_raw_request(loop.port(), {"POST /a HTTP/1.1\r\nContent-Le", "ngth: 3\r\n\r\nx", "yz"}).bytes,
            "POST /a xyz");
  EXPECT_EQ(testing::send_raw_request(loop.port(), "GET /b HTTP/1.1\r\n\r\n").bytes, "GET /b ");
  // Ended by hand to see the loop's status, which the destructor throws away.
  EXPECT_TRUE(loop.finish().ok());
}

TEST(RequestLoop, BadAndUnfinishedRequestsAreClosedWithoutAReply) {
  RunningLoop loop;
  const char* cases[] = {
      "GET / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",  // announced body over the cap
      "\r\n\r\n",                                            // no request line
  };
  for (const char* request : cases) EXPECT_TRUE(testing::send_raw_request(loop.port(), request).bytes.empty()) << request;
  // Nine body bytes are announced and three come. The worker would have echoed something, so an
  // empty reply shows that the short request was never handed on.
  EXPECT_TRUE(testing::send_raw_request(loop.port(), "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc").bytes.empty());
}

TEST(RequestLoop, StalledConnectionsNeverKeepANewRequestOut) {
  // Far more stalled connections than the reading limit: the oldest make room.
  RunningLoop loop({.max_reading = 8});
  std::vector<int> stalled;
  // With 40 opened and 8 allowed in the reading stage, at least 32 must give way, and the first
  // one opened is among them.
  for (int i = 0; i < 40; ++i) stalled.push_back(open_stalled(loop.port()));
  EXPECT_EQ(testing::send_raw_request(loop.port(), "GET /wanted HTTP/1.1\r\n\r\n").bytes, "GET /wanted ");
  EXPECT_TRUE(closed_by_server(stalled.front())) << "the oldest stalled connection made room";
  for (int fd : stalled) ::close(fd);
}

// An unfinished head of about 56 KiB, in lines under the line cap.
std::string padded_head() {
  std::string head = "GET / HTTP/1.1\r\n";
  // Each line is 7 + 7000 + 2 = 7009 bytes, so the head is 16 + 8 * 7009 = 56088 bytes. One fits
  // under the 100000 byte limits used below, while two make 112176 and do not. No blank line
  // follows, so the head stays unfinished.
  for (int i = 0; i < 8; ++i) head += "X-Pad: " + std::string(7000, 'a') + "\r\n";
  return head;
}

TEST(RequestLoop, BufferedBytesOverTheLimitCloseTheOldestConnection) {
  struct Case {
    std::string name;
    ListenerLimits limits;
  };
  // Each case lowers one limit and leaves the other at its default, so each limit has to close the
  // connection by itself.
  const Case cases[] = {{"all bytes", {.max_buffered = 100000}}, {"bytes of unfinished heads", {.max_head_buffered = 100000}}};
  for (const Case& c : cases) {
    RunningLoop loop(c.limits);
    int first = open_stalled(loop.port(), padded_head());
    // One head alone is under the limit and must stay. The wait also lets the loop read it before
    // the second connection opens, which settles which is the older.
    ASSERT_FALSE(closed_by_server(first, std::chrono::milliseconds(200))) << c.name;
    int second = open_stalled(loop.port(), padded_head());
    // Well before the request deadline closes it.
    EXPECT_TRUE(closed_by_server(first, std::chrono::seconds(2))) << c.name;
    // Closing the first leaves 56088 bytes, under the limit again, so the loop must stop there and
    // not close the newer one too.
    EXPECT_FALSE(closed_by_server(second, std::chrono::milliseconds(200))) << c.name;
    EXPECT_EQ(testing::send_raw_request(loop.port(), "GET /after HTTP/1.1\r\n\r\n").bytes, "GET /after ") << c.name;
    ::close(first);
    ::close(second);
  }
}

// Over the limit, a connection still in its head goes before an older one whose head passed the
// check and whose body is coming.
TEST(RequestLoop, UnfinishedHeadsAreClosedBeforeBodiesThatPassedTheCheck) {
  RunningLoop loop({.max_buffered = 100000});
  // The finished head takes 43 bytes and the body so far 50000. With the 56088 of the padded head
  // that makes 106131, over the limit, although neither passes it alone.
  int body = open_stalled(loop.port(), "POST /b HTTP/1.1\r\nContent-Length: 90000\r\n\r\n" + std::string(50000, 'x'));
  ASSERT_FALSE(closed_by_server(body, std::chrono::milliseconds(200)));
  int head = open_stalled(loop.port(), padded_head());
  // This is the newer of the two, so closing the oldest first, as among unfinished heads, would
  // have picked the other.
  EXPECT_TRUE(closed_by_server(head, std::chrono::seconds(2)));
  // The rest brings the request to 90043 bytes, which fits now that the padded head is gone.
  ASSERT_EQ(::send(body, std::string(40000, 'y').data(), 40000, MSG_NOSIGNAL), 40000);
  testing::RawReply reply = testing::read_raw_reply(body);
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first 40 bytes, not two
  // texts of 90000 characters.
  EXPECT_TRUE(reply.bytes == "POST /b " + std::string(50000, 'x') + std::string(40000, 'y'))
      << reply.bytes.size() << " bytes: " << reply.bytes.substr(0, 40);
  ::close(head);
}

// A connection that has sent nothing yet, as the token holder's is when it is accepted before its
// request comes, frees nothing when closed: the limit closes one that holds bytes.
TEST(RequestLoop, AConnectionThatSentNothingIsNotClosedForTheByteLimits) {
  RunningLoop loop({.max_head_buffered = 100000});
  // Opened first, so it is the oldest connection when the limit is passed, and age alone would
  // make it the one to close.
  int early = open_stalled(loop.port(), "");
  int first = open_stalled(loop.port(), padded_head());
  ASSERT_FALSE(closed_by_server(first, std::chrono::milliseconds(200)));
  int second = open_stalled(loop.port(), padded_head());
  EXPECT_TRUE(closed_by_server(first, std::chrono::seconds(2)));
  const std::string request = "GET /early HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // An answer proves that the silent connection was kept open and was still being read after the
  // other one was closed.
  EXPECT_EQ(testing::read_raw_reply(early).bytes, "GET /early ");
  ::close(first);
  ::close(second);
}

// The check sees the head before any of the body is read: a refused request is answered at once,
// however large its announced body, and never reaches a worker.
TEST(RequestLoop, TheHeadCheckAnswersBeforeTheBody) {
  // Atomic because workers add to it while the test's thread reads it. It is declared before the
  // loop, so it is still there when the loop is stopped.
  std::atomic<int> served{0};
  HeadCheck check = [](const RequestHead& head) -> std::optional<std::string> {
    // No value lets the request go on to its body and a worker; a string is sent as the whole
    // reply. The request below writes X-Pass, so the lookup must not depend on the case of the
    // name.
    if (head.header("x-pass") == "yes") return std::nullopt;
    return std::string("refused");
  };
  RunningLoop loop({}, [&](int fd, HttpRequest request) {
    ++served;
    echo_request(fd, std::move(request));
  }, loop_reader(), {}, check);
  // The announced 1048576 bytes are one fewer than the length refused for size in an earlier test,
  // so this answer comes from the check. None of the body is sent, so a loop that waited for it
  // could not answer.
  testing::RawReply refused = testing::send_raw_request(
      loop.port(), {"POST /a HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"}, false, std::chrono::seconds(2));
  EXPECT_EQ(refused.bytes, "refused");
  EXPECT_EQ(served, 0);
  EXPECT_EQ(testing::send_raw_request(loop.port(), "POST /b HTTP/1.1\r\nX-Pass: yes\r\nContent-Length: 2\r\n\r\nok").bytes,
            "POST /b ok");
  // The head with no line is closed without the check's reply, as before.
  EXPECT_TRUE(testing::send_raw_request(loop.port(), "\r\n\r\n").bytes.empty());
  // Of the three requests just the one with the header reached the handler.
  EXPECT_EQ(served, 1);
}

TEST(RequestLoop, TheWholeRequestHasADeadlineHoweverOftenBytesCome) {
  ManualClock clock = ManualClock::at_unix_seconds(1700000000);
  // Installed before the loop so that the connection's deadline is taken from this clock, and
  // removed after the loop has ended, since locals go in reverse order.
  ScopedTime time(&clock);
  RunningLoop loop;
  int fd = open_stalled(loop.port(), "G");
  bool closed = false;
  // A byte comes every 20 ms, far inside any gap limit; the clock passes the deadline meanwhile.
  for (int i = 0; i < 500 && !closed; ++i) {
    // Six seconds at once pass the 5 second deadline, after about 100 ms of real time in which the
    // connection had to stay usable.
    if (i == 5) clock.advance(std::chrono::seconds(6));
    // The wait for a close also paces the bytes. A failed send counts as closed too, and
    // MSG_NOSIGNAL makes it return an error where SIGPIPE would end the test process.
    closed = closed_by_server(fd, std::chrono::milliseconds(20)) ||
             ::send(fd, "E", 1, MSG_NOSIGNAL) < 0;
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

// The wall clock stepped (by a user, or NTP after a resume) moves no connection's deadline: an hour
// forward closes nothing, an hour back keeps nothing open past its time.
TEST(RequestLoop, AStepOfTheWallClockMovesNoDeadline) {
  ManualClock clock = ManualClock::at_unix_seconds(1700000000);
  ScopedTime time(&clock);
  RunningLoop loop;
  int fd = open_stalled(loop.port(), "G");
  // A deadline kept in wall time would lie 5 seconds after the start, and this step would pass it
  // by almost an hour.
  clock.set_unix_seconds(1700000000 + 3600);
  EXPECT_FALSE(closed_by_server(fd, std::chrono::milliseconds(300))) << "closed by a step of the wall clock";
  clock.set_unix_seconds(1700000000 - 3600);
  // The wall clock now reads 3594 seconds before the start, so a deadline in wall time would still
  // be 3599 seconds away. The 6 seconds that really passed must close the connection all the same.
  clock.advance(std::chrono::seconds(6));
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST(RequestLoop, ManyRequestsAtOnceAreAllAnsweredBySeveralWorkers) {
  RunningLoop loop({.max_workers = 4});
  std::vector<std::future<testing::RawReply>> replies;
  for (int i = 0; i < 200; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] {
      // The number is captured by value because the loop variable moves on while the clients run.
      return testing::send_raw_request(loop.port(), "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }));
  // Each reply carries its own request's number, so a lost or swapped answer shows. With 200
  // clients and at most 4 workers, requests beyond the workers have to wait their turn and not be
  // dropped.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(replies[i].get().bytes, "GET /" + std::to_string(i) + " ");
}

TEST(RequestLoop, IdleWorkersServeTheNextRequestsAndEndWithTheLoop) {
  std::mutex mutex;
  std::set<pid_t> workers;
  // The handler's captures live as long as a worker may still run it.
  auto alive = std::make_shared<int>(0);
  // Watches the handler's capture without keeping it alive.
  std::weak_ptr<int> watch = alive;
  auto loop = std::make_unique<RunningLoop>(ListenerLimits{}, [&mutex, &workers, alive](int fd, HttpRequest request) {
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is sent, so once the client has its answer the set already holds
      // that worker.
      workers.insert(::gettid());
    }
    echo_request(fd, std::move(request));
  });
  // The test gives up its own reference, so the handler's copies are all that keep the value
  // alive, and its expiry means the last of them is gone.
  alive.reset();
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(testing::send_raw_request(loop->port(), "GET /n HTTP/1.1\r\n\r\n").bytes, "GET /n ");
  {
    std::lock_guard lock(mutex);
    // A thread per request would make 50; a kept worker may miss a turn while it goes idle.
    EXPECT_LE(workers.size(), 10u);
  }
  EXPECT_TRUE(loop->finish().ok());
  // The loop object goes as well, leaving the workers as the ones that could still hold the
  // handler.
  loop.reset();
  // Measured on the real clock: workers may end a little after the loop returns, so the test polls
  // for them, but not for ever.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(watch.expired()) << "idle workers still wait after the loop ended";
}

TEST(RequestLoop, QuickRepliesNeverWaitOnAPeerAndOtherRequestsGoToWorkers) {
  std::atomic<int> served{0};
  const std::string big(8 << 20, 'b');  // far more than a socket takes at once
  // A value is the whole reply, given without a worker; no value passes the request on to the
  // handler, which counts it.
  QuickReply quick = [&](const HttpRequest& request) -> std::optional<std::string> {
    if (request.path == "/big") return big;
    if (request.path.starts_with("/quick")) return "quick " + request.path;
    return std::nullopt;
  };
  RunningLoop loop({}, [&](int fd, HttpRequest request) {
    ++served;
    echo_request(fd, std::move(request));
  }, loop_reader(), quick);
  EXPECT_EQ(testing::send_raw_request(loop.port(), "GET /quick1 HTTP/1.1\r\n\r\n").bytes, "quick /quick1");
  EXPECT_EQ(served, 0) << "a quick reply takes no worker";
  EXPECT_EQ(testing::send_raw_request(loop.port(), "GET /other HTTP/1.1\r\n\r\n").bytes, "GET /other ");
  EXPECT_EQ(served, 1);
  // A reader that takes nothing yet: its reply's rest waits on a worker, never on the reading thread.
  int slow = open_stalled(loop.port(), "GET /big HTTP/1.1\r\n\r\n");
  // Answered while the client of /big has read nothing, which a reading thread stuck in that send
  // could not do.
  EXPECT_EQ(testing::send_raw_request(loop.port(), "GET /quick2 HTTP/1.1\r\n\r\n").bytes, "quick /quick2");
  // All 8388608 bytes must arrive once the client reads, so the part that did not fit in the
  // socket was kept and not cut off.
  EXPECT_EQ(testing::read_raw_reply(slow).bytes, big);
}

TEST(RequestLoop, ARestartBindsAtOnceAfterServingRequests) {
  uint16_t port = 0;
  {
    Result<int> listener = bind_loopback_listener(0);
    ASSERT_TRUE(listener.ok());
    port = listener_port(*listener);
    StopChannel stop;
    // The thread uses the listener and the stop channel by reference, so both must last until
    // get() returns below.
    auto loop = std::async(std::launch::async, [&] { return run_request_loop(*listener, stop, loop_reader(), echo_request); });
    // The server closes first, so these connections wait in TIME-WAIT on its side.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(testing::send_raw_request(port, {"GET / HTTP/1.1\r\n\r\n"}, false).bytes, "GET / ");
    stop.send();
    EXPECT_TRUE(loop.get().ok());
    ::close(*listener);
  }
  // Linux refuses a port with connections in TIME-WAIT unless address reuse is set, so this fails
  // if the listener is made without it.
  Result<int> again = bind_loopback_listener(port);
  ASSERT_TRUE(again.ok()) << again.error().full();
  ::close(*again);
}

TEST(AcceptLoop, PortInUseFailsToBind) {
  Result<int> first = bind_loopback_listener(0);
  ASSERT_TRUE(first.ok());
  // The first listener is still open, so address reuse must not go so far as to let two share the
  // port. Linux reports this as EADDRINUSE, number 98.
  Result<int> second = bind_loopback_listener(listener_port(*first));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().full().find("os error 98"), std::string::npos);
  ::close(*first);
}

// A TCP socket of the test's own on `address` port 0, listening when asked, in blocking mode and
// without close-on-exec, as a service manager hands one over.
int tcp_socket(const char* address, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in at {};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &at.sin_addr);
  // The port was left zero, so the kernel picks one. listen is tried only after a good bind and
  // only when asked for, and a failure closes the descriptor before -1 is returned.
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0 || (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HandedOverListener, OnlyOneTcpListenerOnLoopbackMeantForThisProcessIsTaken) {
  const std::string self = std::to_string(::getpid());
  // It only has to differ from this process's id; no such process needs to exist.
  const std::string other = std::to_string(::getpid() + 1);
  int listener = tcp_socket("127.0.0.1", true);
  int not_listening = tcp_socket("127.0.0.1", false);
  int elsewhere = tcp_socket("127.0.0.2", true);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(not_listening, 0);
  ASSERT_GE(elsewhere, 0);
  struct Case {
    const char* name;
    const char* pid;
    const char* count;
    int fd;
    const char* error;  // none: taken when `taken`, else nothing handed over
    bool taken;
  };
  const Case cases[] = {
      {"nothing handed over", nullptr, nullptr, listener, nullptr, false},
      {"only a count", nullptr, "1", listener, nullptr, false},
      {"meant for another process", other.c_str(), "1", listener, nullptr, false},
      {"no socket", self.c_str(), "0", listener, nullptr, false},
      {"a listener on 127.0.0.1", self.c_str(), "1", listener, nullptr, true},
      {"two sockets", self.c_str(), "2", listener, "LISTEN_FDS is 2, not 1", false},
      {"count with trailing text", self.c_str(), "1x", listener, "LISTEN_FDS is not a number", false},
      {"negative count", self.c_str(), "-1", listener, "LISTEN_FDS is not a number", false},
      {"not listening", self.c_str(), "1", not_listening, "not a TCP listener on 127.0.0.1", false},
      {"listening on 127.0.0.2", self.c_str(), "1", elsewhere, "not a TCP listener on 127.0.0.1", false},
      {"datagram socket", self.c_str(), "1", udp, "not a TCP listener on 127.0.0.1", false},
      {"not a socket", self.c_str(), "1", pipe_ends[0], "Socket operation on non-socket (os error 88)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables' values, the process id and the descriptor are passed in, so the table needs
    // neither the environment nor a fixed descriptor number.
    Result<std::optional<int>> taken = handed_over_listener(c.pid, c.count, ::getpid(), c.fd);
    if (c.error) {
      ASSERT_FALSE(taken.ok());
      std::string expected = c.error;
      if (expected.starts_with("LISTEN_FDS")) EXPECT_EQ(taken.error().full(), expected);
      else EXPECT_EQ(taken.error().full(), "descriptor " + std::to_string(c.fd) + ": " + expected);
      continue;
    }
    ASSERT_TRUE(taken.ok()) << taken.error().full();
    if (!c.taken) {
      EXPECT_FALSE(taken->has_value());
      continue;
    }
    ASSERT_EQ(*taken, std::optional<int>(listener));
    // The programs the service starts never inherit it, and the reading stage never waits on it.
    EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
    // tcp_socket set neither flag, so finding both here shows that taking the socket added them.
    EXPECT_TRUE(::fcntl(listener, F_GETFL) & O_NONBLOCK);
  }
  for (int fd : {listener, not_listening, elsewhere, udp, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// The variables go whatever they said, so the tunnel roles and velmora-sc the service starts never
// read them as theirs.
TEST(HandedOverListener, TheVariablesAreRemovedAndAFailureSaysWhatWasTaken) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* pid;
    const char* count;
    const char* error;
  };
  const Case cases[] = {
      {other.c_str(), "1", nullptr},
      {self.c_str(), "2", "take the socket the service manager handed over: LISTEN_FDS is 2, not 1"},
  };
  for (const Case& c : cases) {
    // Set anew in each round, because the call under test removes them from the environment.
    ScopedEnv pid("LISTEN_PID", c.pid);
    ScopedEnv count("LISTEN_FDS", c.count);
    ScopedEnv names("LISTEN_FDNAMES", "velmora-pelgrun.socket");
    Result<std::optional<int>> taken = take_handed_over_listener();
    if (c.error) {
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error().full(), c.error);
    } else {
      ASSERT_TRUE(taken.ok());
      EXPECT_FALSE(taken->has_value());
    }
    // Checked after the refusal as well as after the socket meant for another process, so an early
    // return must not skip the removal.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

TEST(ServiceLog, EntryFormatAndTimeBeforeTheEpoch) {
  TempDir dir;
  // The folder shared does not exist yet, so the first entry has to create it.
  auto log = dir / "shared" / "service.log";
  ManualClock clock = ManualClock::at_unix_seconds(1700000000);
  clock.advance(std::chrono::milliseconds(123));
  {
    ScopedTime time(&clock);
    ASSERT_TRUE(append_log_entry(log, "INFO", "connect", "Morvek tunnel is connected").ok());
    // Five seconds before the epoch would be -5000 milliseconds; the entry is stamped 0 instead.
    clock.set_unix_seconds(-5);
    ASSERT_TRUE(append_log_entry(log, "ERROR", "tunnel", "a: b").ok());
  }
  EXPECT_EQ(read_file(log), "[1700000000123] INFO connect: Morvek tunnel is connected\n[0] ERROR tunnel: a: b\n");
  struct stat info {};
  ::stat(log.c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A log past its size moves aside once, so a long-running service never fills the disk with it.
TEST(ServiceLog, AFullLogMovesAsideAndTheEntryStartsAFreshOne) {
  TempDir dir;
  auto log = dir / "shared" / "service.log";
  ASSERT_TRUE(append_log_entry(log, "INFO", "start", "first").ok());
  // Growing the file this way reaches the limit without writing that much. Exactly the limit is
  // already enough for the next entry to move the log.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kServiceLogRollBytes)), 0);
  ASSERT_TRUE(append_log_entry(log, "INFO", "start", "second").ok());
  auto older = log;
  // Appends to the file name itself, giving service.log.1 beside the log; the / operator would
  // make a path below it.
  older += ".1";
  EXPECT_EQ(std::filesystem::file_size(older), kServiceLogRollBytes);
  EXPECT_NE(read_file(log).find("INFO start: second\n"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(log), read_file(log).size());
  EXPECT_LT(std::filesystem::file_size(log), 100u);
  // The next roll-over replaces the older file.
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kServiceLogRollBytes) + 1), 0);
  ASSERT_TRUE(append_log_entry(log, "INFO", "start", "third").ok());
  // The extra byte tells the two old logs apart: the earlier one had exactly the limit, so this
  // size proves it was replaced.
  EXPECT_EQ(std::filesystem::file_size(older), kServiceLogRollBytes + 1);
}

// Standard error as systemd's journal stream gets each entry with the level the journal reads; a
// standard error that is not the named stream gets nothing.
TEST(ServiceLog, EntriesReachTheJournalWithTheirLevels) {
  TempDir dir;
  auto captured = dir / "stderr";
  int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(file, &info), 0);
  // systemd names the journal's stream by device and inode number, so giving those of this file
  // makes it pass for the journal.
  std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  // Kept so that standard error can be put back; otherwise later test output would go into the
  // captured file.
  int saved = ::dup(STDERR_FILENO);
  ::fflush(stderr);
  ::dup2(file, STDERR_FILENO);
  {
    ScopedEnv journal("JOURNAL_STREAM", stream.c_str());
    // EXPECT and not ASSERT while standard error is redirected, because leaving the test here
    // would skip the lines that restore it.
    EXPECT_TRUE(append_log_entry(dir / "a.log", "ERROR", "tunnel", "wg setconf failed").ok());
    EXPECT_TRUE(append_log_entry(dir / "a.log", "WARN", "dns", "no resolver").ok());
    EXPECT_TRUE(append_log_entry(dir / "a.log", "INFO", "connect", "connected").ok());
  }
  {
    ScopedEnv other("JOURNAL_STREAM", "1:2");
    EXPECT_TRUE(append_log_entry(dir / "a.log", "INFO", "connect", "not for the journal").ok());
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  // The prefixes are syslog severities: 3 for error, 4 for warning, 6 for information. The fourth
  // entry is missing because 1:2 is not this file's device and inode.
  EXPECT_EQ(read_file(captured), "<3>ERROR tunnel: wg setconf failed\n<4>WARN dns: no resolver\n<6>INFO connect: connected\n");
  EXPECT_NE(read_file(dir / "a.log").find("not for the journal"), std::string::npos);
}

TEST(SharedFolder, DefaultsAndModes) {
  {
    ScopedEnv unset("ProgramData", nullptr);
    EXPECT_EQ(service_data_dir(), std::filesystem::path("/var/lib/VelmoraAI"));
  }
  {
    ScopedEnv set("ProgramData", "/srv/data");
    EXPECT_EQ(service_data_dir(), std::filesystem::path("/srv/data/VelmoraAI"));
  }
  TempDir dir;
  // The parent a is missing too and has to be created on the way.
  ASSERT_TRUE(ensure_shared_folder(dir / "a" / "VelmoraAI").ok());
  struct stat info {};
  ::stat((dir / "a" / "VelmoraAI").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The link leads to a real folder and is still refused, since whoever can change the link
  // decides where the files go.
  EXPECT_FALSE(ensure_shared_folder(dir / "link").ok());
  testing::write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "file-link");
  EXPECT_FALSE(write_shared_file(dir / "file-link", "new", 0600).ok());
  // The refused write must not have reached through the link and emptied or changed the target.
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace velmora::service
