// The service host: controls, signals as STOP, notifications, the accept loop and its cap, and
// the service log line.
#include "service_common/src/service_host.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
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
  for (const Case& c : cases) {
    StopChannel channel;
    EXPECT_EQ(on_service_control(c.control, channel), c.answer) << c.control;
    EXPECT_EQ(channel.try_receive(), c.sends) << c.control;
    EXPECT_FALSE(channel.try_receive());
  }
}

TEST(ServiceDispatcher, TerminateAndInterruptSignalsAreStop) {
  for (int signal : {SIGTERM, SIGINT}) {
    pthread_t host = pthread_self();
    Result<int> code = start_service_dispatcher("VelmoraTest", [&](StopChannel& stop) {
      pthread_kill(host, signal);
      return stop.wait_for(std::chrono::seconds(5)) ? 7 : 3;
    });
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 7) << "signal " << signal;
  }
}

TEST(ServiceDispatcher, NameWithANulIsRefused) {
  Result<int> code = start_service_dispatcher(std::string_view("a\0b", 3), [](StopChannel&) { return 0; });
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().full(), "service name");
}

TEST(ServiceNotification, RunningAndStoppedReachTheNotifySocket) {
  int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string name = "@velmora-notify-test-" + std::to_string(::getpid());
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<struct sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
            0);
  ScopedEnv socket("NOTIFY_SOCKET", name.c_str());
  ASSERT_TRUE(report_service_status(ServiceState::running).ok());
  ASSERT_TRUE(report_service_status(ServiceState::stopped, 1).ok());
  char buffer[256];
  ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
  EXPECT_NE(std::string(buffer, n > 0 ? n : 0).find("READY=1"), std::string::npos);
  n = ::recv(receiver, buffer, sizeof buffer, 0);
  std::string stopped(buffer, n > 0 ? n : 0);
  EXPECT_NE(stopped.find("STOPPING=1"), std::string::npos);
  EXPECT_NE(stopped.find("EXIT_STATUS=1"), std::string::npos);
  ::close(receiver);

  ScopedEnv unset("NOTIFY_SOCKET", nullptr);
  EXPECT_TRUE(report_service_status(ServiceState::running).ok());
}

TEST(AcceptLoop, ServesEachConnectionOnItsOwnThreadAndEndsOnStop) {
  Result<int> listener = bind_loopback_listener(0);
  ASSERT_TRUE(listener.ok());
  uint16_t port = listener_port(*listener);
  StopChannel stop;
  auto loop = std::async(std::launch::async, [&] {
    return run_accept_loop(*listener, stop, [](int fd) {
      (void)::send(fd, "hi", 2, MSG_NOSIGNAL);
      ::close(fd);
    });
  });
  EXPECT_EQ(testing::send_raw_request(port, "x").bytes, "hi");
  EXPECT_EQ(testing::send_raw_request(port, "y").bytes, "hi");
  stop.send();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(loop.get().ok());
  ::close(*listener);
}

TEST(AcceptLoop, ConnectionsOverTheCapAreClosedUnread) {
  Result<int> listener = bind_loopback_listener(0);
  ASSERT_TRUE(listener.ok());
  uint16_t port = listener_port(*listener);
  StopChannel stop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_in;
  auto loop = std::async(std::launch::async, [&] {
    return run_accept_loop(
        *listener, stop,
        [&, released](int fd) {
          first_in.set_value();
          released.wait();
          (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
          ::close(fd);
        },
        1);
  });
  auto held = std::async(std::launch::async, [&] { return testing::send_raw_request(port, "held"); });
  first_in.get_future().wait();
  testing::RawReply refused = testing::send_raw_request(port, "second");
  EXPECT_TRUE(refused.bytes.empty());
  release.set_value();
  EXPECT_EQ(held.get().bytes, "ok");
  stop.send();
  EXPECT_TRUE(loop.get().ok());
  ::close(*listener);
}

TEST(AcceptLoop, PortInUseFailsToBind) {
  Result<int> first = bind_loopback_listener(0);
  ASSERT_TRUE(first.ok());
  Result<int> second = bind_loopback_listener(listener_port(*first));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().full().find("os error 98"), std::string::npos);
  ::close(*first);
}

TEST(ServiceLog, EntryFormatAndTimeBeforeTheEpoch) {
  TempDir dir;
  auto log = dir / "shared" / "service.log";
  ManualClock clock = ManualClock::at_unix_seconds(1700000000);
  clock.advance(std::chrono::milliseconds(123));
  {
    ScopedTime time(&clock);
    ASSERT_TRUE(append_log_entry(log, "INFO", "connect", "Morvek tunnel is connected").ok());
    clock.set_unix_seconds(-5);
    ASSERT_TRUE(append_log_entry(log, "ERROR", "tunnel", "a: b").ok());
  }
  EXPECT_EQ(read_file(log), "[1700000000123] INFO connect: Morvek tunnel is connected\n[0] ERROR tunnel: a: b\n");
  struct stat info {};
  ::stat(log.c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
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
  ASSERT_TRUE(ensure_shared_folder(dir / "a" / "VelmoraAI").ok());
  struct stat info {};
  ::stat((dir / "a" / "VelmoraAI").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(ensure_shared_folder(dir / "link").ok());
  testing::write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "file-link");
  EXPECT_FALSE(write_shared_file(dir / "file-link", "new", 0600).ok());
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace velmora::service
