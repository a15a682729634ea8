// The tunnel service's memory under many connections: the real service main in a child process of
// its own (so its resident memory is only the service's), on a loopback port it picks, with the
// built velmora-sc for the state. Its idle resident memory is the baseline; after 1,000 connections
// (1,000 valid requests at once, then 1,000 connections held open unfinished) and after 64 requests
// with 1 MiB bodies at once have all ended, it must be back near that. Also how many of the 1,000
// simultaneous requests were answered, and how soon a token holder's request is answered while
// 1,000 unfinished connections are held. Then what requests without the token cost: the service's
// CPU time for a mebibyte-long head of short lines against a short request, the token holder's
// latency while 1,000 connections send slow bodies or hold unfinished heads (and the memory after
// them), and how soon SIGTERM ends the service while eight senders flood it with such heads.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tunnel_service.h"
#include "service_common/src/service_host.h"
#include "tests/support/loopback_client.h"
#include "tests/support/service_env.h"
#include "tunnel_service/src/pelgrun_service.h"

namespace {

using namespace velmora;

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

// Follows the service until it holds no more descriptors than when idle (every connection of
// the step closed on its side), then lets one request through so its loop has gone round.
bool settle(pid_t pid, size_t idle_descriptors, uint16_t port, const std::string& request) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_descriptors(pid) > idle_descriptors) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return testing::send_raw_request(port, request).status == 200;
}

// The service main in a fork of this (still single-threaded) process; SIGTERM stops it.
pid_t start_service(const tunnel::TunnelSettings& settings, uint16_t& port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Result<int> code = service::start_service_dispatcher(tunnel::kServiceName, [&](service::StopChannel& stop) {
      return tunnel::run_pelgrun_service(stop, settings, [&](uint16_t bound) {
        (void)!::write(pipe_fds[1], &bound, sizeof bound);
        ::close(pipe_fds[1]);
      });
    });
    ::_exit(code.ok() ? *code : 1);
  }
  ::close(pipe_fds[1]);
  if (pid < 0 || ::read(pipe_fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(pipe_fds[0]);
  return pid;
}

// CPU time the service's threads have run, in nanoseconds (the scheduler's own count).
double cpu_ns(pid_t pid) {
  double total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      double ns = 0;
      if (stat >> ns) total += ns;
    }
    ::closedir(dir);
  }
  return total;
}

// Sends the bytes whole (as far as the service takes them) on a fresh connection and waits until
// the service has answered or closed it.
void send_and_wait(uint16_t port, const std::string& bytes) {
  int fd = testing::open_raw_connection(port, bytes);
  if (fd >= 0) (void)testing::read_raw_reply(fd, std::chrono::seconds(10));
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values.front(), values.back()};
}

// The service's CPU time per request for `count` requests of each kind, 5 rounds alternating.
void report_head_cpu(pid_t pid, uint16_t port) {
  std::string flood = "GET /status HTTP/1.1\r\n";
  while (flood.size() < (1u << 20)) flood += "a:\r\n";
  flood += "\r\n";
  const std::string small = "GET /status HTTP/1.1\r\n\r\n";
  const int count = 50;
  std::vector<double> flood_us, small_us;
  auto per_request = [&](const std::string& bytes) {
    double before = cpu_ns(pid);
    for (int i = 0; i < count; ++i) send_and_wait(port, bytes);
    return (cpu_ns(pid) - before) / count / 1000.0;
  };
  for (int round = 0; round < 5; ++round) {
    if (round % 2 == 0) {
      flood_us.push_back(per_request(flood));
      small_us.push_back(per_request(small));
    } else {
      small_us.push_back(per_request(small));
      flood_us.push_back(per_request(flood));
    }
  }
  Spread f = spread_of(flood_us), b = spread_of(small_us);
  std::printf("service CPU per unauthenticated 1 MiB head of short lines: %.1f us (%.1f-%.1f) vs a short request "
              "%.1f us (%.1f-%.1f), ratio %.1f (goal <= 1000 us): %s\n",
              f.median, f.low, f.high, b.median, b.low, b.high, b.median > 0 ? f.median / b.median : 0,
              f.high <= 1000 ? "met" : "MISSED");
}

// The token holder's requests, one after another on fresh connections, while `attack` runs; the
// latencies in ms and how many got no 200.
void report_holder_under(const char* what, pid_t pid, uint16_t port, const std::string& status,
                         const std::function<void()>& attack) {
  double cpu_before = cpu_ns(pid);
  std::atomic<bool> attacking{true};
  std::vector<double> latencies;
  int unanswered = 0;
  std::thread holder([&] {
    while (attacking || latencies.size() < 100) {
      auto asked = std::chrono::steady_clock::now();
      bool ok = testing::send_raw_request(port, {status}, true, std::chrono::seconds(10)).status == 200;
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      unanswered += !ok;
    }
  });
  attack();
  attacking = false;
  holder.join();
  double cpu_ms = (cpu_ns(pid) - cpu_before) / 1e6;
  Spread l = spread_of(latencies);
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies[latencies.size() * 99 / 100];
  std::printf("token holder's GET /status during %s: %zu requests, median %.2f ms, p99 %.2f ms, max %.2f ms, "
              "%d unanswered, service CPU %.0f ms (goal: all answered, max < 100 ms): %s\n",
              what, latencies.size(), l.median, p99, l.high, unanswered, cpu_ms,
              unanswered == 0 && l.high < 100 ? "met" : "MISSED");
}

void report_memory(const char* what, long idle_kib, long after_kib, long peak_kib, double goal = 1.5) {
  double ratio = static_cast<double>(after_kib) / static_cast<double>(idle_kib);
  std::printf("%s: resident %.1f MiB after they ended (peak %.1f MiB) vs idle %.1f MiB, ratio %.2f (goal <= %.2f): %s\n",
              what, after_kib / 1024.0, peak_kib / 1024.0, idle_kib / 1024.0, ratio, goal, ratio <= goal ? "met" : "MISSED");
}

}  // namespace

int main() {
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  testing::ServiceEnv env;
  const tunnel::TunnelSettings settings = bench::bench_tunnel_settings(env);

  uint16_t port = 0;
  pid_t service = start_service(settings, port);
  if (service <= 0 || port == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::string token;
  {
    std::ifstream file(env.data_dir() / "pelgrun-token");
    std::getline(file, token);
  }
  std::string status =
      testing::make_request("GET", "/status", {"X-Velmora-Pelgrun-Token: " + token, "Connection: close"});
  bool ok = true;
  for (int i = 0; i < 10; ++i) ok &= testing::send_raw_request(port, status).status == 200;
  const size_t idle_descriptors = open_descriptors(service);
  const long idle_kib = status_kib(service, "VmRSS:");

  // 1,000 valid requests at once: all open and unfinished before the first one completes.
  std::vector<int> open;
  for (int i = 0; i < 1000; ++i) open.push_back(testing::open_raw_connection(port, std::string_view(status).substr(0, status.size() - 1)));
  for (int fd : open) (void)::send(fd, "\n", 1, MSG_NOSIGNAL);
  int answered = 0;
  for (int fd : open) answered += testing::read_raw_reply(fd).status == 200;
  open.clear();
  std::printf("1,000 simultaneous GET /status: %d answered (goal 1000): %s\n", answered, answered == 1000 ? "met" : "MISSED");
  // 1,000 connections held unfinished, as another user without the token would; the token holder
  // is answered meanwhile.
  for (int i = 0; i < 1000; ++i) open.push_back(testing::open_raw_connection(port, "GET /status HTTP/1.1\r\nX-Slow: 1"));
  auto asked = std::chrono::steady_clock::now();
  bool held_answered = testing::send_raw_request(port, status).status == 200;
  double held_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  std::printf("token holder's GET /status with 1,000 unfinished connections held: %s in %.1f ms (goal < 1000 ms): %s\n",
              held_answered ? "answered" : "NOT answered", held_ms, held_answered && held_ms < 1000 ? "met" : "MISSED");
  for (int fd : open) ::close(fd);
  open.clear();
  if (!settle(service, idle_descriptors, port, status)) {
    std::fprintf(stderr, "the service still holds %zu descriptors (idle: %zu)\n", open_descriptors(service), idle_descriptors);
    ok = false;
  }
  report_memory("1,000 connections", idle_kib, status_kib(service, "VmRSS:"), status_kib(service, "VmHWM:"));

  // 64 requests with 1 MiB bodies, all buffered by the service at once.
  std::string big = testing::make_request("GET", "/status", {"X-Velmora-Pelgrun-Token: " + token}, std::string(1 << 20, 'x'));
  for (int i = 0; i < 64; ++i) open.push_back(testing::open_raw_connection(port, std::string_view(big).substr(0, big.size() - 1)));
  for (int fd : open) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
  int big_answered = 0;
  for (int fd : open) big_answered += testing::read_raw_reply(fd).status == 200;
  open.clear();
  if (big_answered != 64) std::fprintf(stderr, "%d of 64 requests with 1 MiB bodies answered\n", big_answered);
  ok &= big_answered == 64;
  if (!settle(service, idle_descriptors, port, status)) {
    std::fprintf(stderr, "the service still holds %zu descriptors (idle: %zu)\n", open_descriptors(service), idle_descriptors);
    ok = false;
  }
  report_memory("64 requests with 1 MiB bodies", idle_kib, status_kib(service, "VmRSS:"), status_kib(service, "VmHWM:"));

  report_head_cpu(service, port);

  // 1,000 connections of a sender without the token, each with 128 KiB of an announced 1 MiB body
  // and then a byte now and then; and 1,000 that hold 32 KiB of a head that never ends.
  const std::string slow_body =
      "POST /connect HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(128 << 10, 'x');
  std::string slow_head = "GET /status HTTP/1.1\r\n";
  for (int i = 0; i < 8; ++i) slow_head += "X-Slow: " + std::string(4000, 'a') + "\r\n";
  struct Attack {
    const char* what;
    const std::string* bytes;
  };
  // The same requests with nothing else going on, for the machine's own spread.
  report_holder_under("the same time alone", service, port, status, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); });
  for (const Attack& attack : {Attack{"1,000 slow bodies without the token", &slow_body},
                               Attack{"1,000 unfinished 32 KiB heads", &slow_head}}) {
    report_holder_under(attack.what, service, port, status, [&] {
      for (int i = 0; i < 1000; ++i) {
        int fd = testing::open_raw_connection(port, {});
        if (fd < 0) continue;
        (void)::send(fd, attack.bytes->data(), attack.bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        open.push_back(fd);
      }
      for (int second = 0; second < 2; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int fd : open) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
    for (int fd : open) ::close(fd);
    open.clear();
    if (!settle(service, idle_descriptors, port, status)) {
      std::fprintf(stderr, "the service still holds %zu descriptors (idle: %zu)\n", open_descriptors(service), idle_descriptors);
      ok = false;
    }
    report_memory(attack.what, idle_kib, status_kib(service, "VmRSS:"), status_kib(service, "VmHWM:"), 1.10);
  }

  // SIGTERM while eight senders flood the service with mebibyte heads of short lines.
  std::string flood = "GET /status HTTP/1.1\r\n";
  while (flood.size() < (1u << 20)) flood += "a:\r\n";
  flood += "\r\n";
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] {
      while (flooding) send_and_wait(port, flood);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto terminated = std::chrono::steady_clock::now();
  ::kill(service, SIGTERM);
  int code = 0;
  ::waitpid(service, &code, 0);
  double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - terminated).count();
  flooding = false;
  for (std::thread& sender : senders) sender.join();
  std::printf("SIGTERM to exit while 8 senders flood 1 MiB heads: %.1f ms (goal < 1000 ms): %s\n", stop_ms,
              stop_ms < 1000 ? "met" : "MISSED");
  if (!WIFEXITED(code) || WEXITSTATUS(code) != 0) std::fprintf(stderr, "the service ended with status %d\n", code);
  return ok && WIFEXITED(code) && WEXITSTATUS(code) == 0 ? 0 : 1;
}
