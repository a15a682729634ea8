// The tunnel service's memory under many connections: the real service main in a child process of
// its own (so its resident memory is only the service's), on a loopback port it picks, with the
// built velmora-sc for the state. Its idle resident memory is the baseline; after 1,000 connections
// (1,000 valid requests at once, then 1,000 connections held open unfinished) and after 64 requests
// with 1 MiB bodies at once have all ended, it must be back near that. Also how many of the 1,000
// simultaneous requests were answered, and how soon a token holder's request is answered while
// 1,000 unfinished connections are held.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

void report_memory(const char* what, long idle_kib, long after_kib, long peak_kib) {
  double ratio = static_cast<double>(after_kib) / static_cast<double>(idle_kib);
  std::printf("%s: resident %.1f MiB after they ended (peak %.1f MiB) vs idle %.1f MiB, ratio %.2f (goal <= 1.50): %s\n",
              what, after_kib / 1024.0, peak_kib / 1024.0, idle_kib / 1024.0, ratio, ratio <= 1.5 ? "met" : "MISSED");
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

  ::kill(service, SIGTERM);
  int code = 0;
  ::waitpid(service, &code, 0);
  if (!WIFEXITED(code) || WEXITSTATUS(code) != 0) std::fprintf(stderr, "the service ended with status %d\n", code);
  return ok && WIFEXITED(code) && WEXITSTATUS(code) == 0 ? 0 : 1;
}
