// GET /status of the real tunnel service (its API on a loopback port of its own, velmora-sc as the
// service manager front, run as a child as the service runs it) against an epoll server that
// answers the same bytes on the same loopback: one client after another with Connection: close,
// and 64 clients at once. Goal: the service's throughput at least half the epoll server's, i.e. a
// time ratio of at most 2. Then the home server's GET /status, which reads its tunnel's state
// through the same short cache: one client after another, goal at least 2,000 requests/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_timing.h"
#include "bench/bench_tunnel_service.h"
#include "private_server_service/src/main/private_server_service.h"
#include "service_common/src/service_host.h"
#include "tests/support/service_env.h"
#include "tests/support/temp_dir.h"
#include "tunnel_service/src/pelgrun_service.h"

namespace {

using namespace velmora;

// One request on a fresh connection; the reply is read to the server's close.
std::string fetch(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

// The baseline: one thread, one epoll set, each request answered with the fixed reply and closed.
class EpollServer {
 public:
  explicit EpollServer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = *service::bind_loopback_listener(0);
    port_ = service::listener_port(listen_fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~EpollServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen_event{EPOLLIN, {.fd = listen_fd_}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd_, &listen_event);
    std::map<int, std::string> heads;
    epoll_event events[256];
    while (!stop_) {
      int ready = ::epoll_wait(ep, events, 256, 50);
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          for (int client; (client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            epoll_event event{EPOLLIN, {.fd = client}};
            ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &event);
          }
          continue;
        }
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) heads[fd].append(buffer, static_cast<size_t>(got));
        bool complete = heads[fd].find("\r\n\r\n") != std::string::npos;
        if (complete) (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (complete || got == 0 || (got < 0 && errno != EAGAIN)) {
          heads.erase(fd);
          ::close(fd);
        }
      }
    }
    for (auto& [fd, head] : heads) ::close(fd);
    ::close(ep);
  }

  std::string reply_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `clients` threads, each sending `each` requests one after the other; false if a reply differed.
bool run_clients(uint16_t port, const std::string& request, const std::string& expected, int clients, int each) {
  std::atomic<bool> same{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i)
        if (fetch(port, request) != expected) same = false;
    });
  for (std::thread& thread : threads) thread.join();
  return same;
}

void report_throughput(const char* what, const bench::PairedResult& result, int requests) {
  double service_rate = requests / result.work_seconds;
  double epoll_rate = requests / result.baseline_seconds;
  double share = service_rate / epoll_rate;
  std::printf("%s: service %.0f requests/s, epoll baseline %.0f requests/s, ratio %.2f (goal >= 0.50): %s\n", what,
              service_rate, epoll_rate, share, share >= 0.5 ? "met" : "MISSED");
}

std::string read_token(const std::filesystem::path& file) {
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  char buffer[128];
  size_t got = stream ? std::fread(buffer, 1, sizeof buffer, stream) : 0;
  if (stream) std::fclose(stream);
  return std::string(buffer, got);
}

// The home server as it runs switched off: velmora-sc as its service manager front, the LAN scan off,
// and programs that change nothing should anything be run.
bool measure_home_status(const testing::ServiceEnv& env) {
  private_server::PrivateServerSettings settings;
  settings.port = 0;
  settings.sc = {VELMORA_SC_PROGRAM, "run Windows service control", false};
  settings.executable_path = (env.root() / "bin" / "velmora_private_server_service").string();
  settings.data_protection_key_file = env.env_key_file();
  settings.sysctl_program = settings.nft_program = settings.wg_program = "true";
  settings.ip_forward_file = env.root() / "ip_forward";
  testing::write_file(settings.ip_forward_file, "0\n");
  settings.lan_scan_enabled = false;
  settings.keep_awake = [](bool) {};
  settings.tunnel_states = std::make_shared<service::ServiceStateCache>();

  service::StopChannel stop;
  std::promise<uint16_t> listening;
  std::future<int> service = std::async(std::launch::async, [&] {
    return private_server::run_private_server_service(stop, settings,
                                                      [&](uint16_t port) { listening.set_value(port); });
  });
  uint16_t port = listening.get_future().get();
  std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Private-Server-Token: " +
                        read_token(env.data_dir() / "private-server-token") + "\r\nConnection: close\r\n\r\n";
  std::string expected = fetch(port, request);
  bool same = expected.find(" 200 ") != std::string::npos;
  if (!same) std::fprintf(stderr, "the home server did not answer /status: %s\n", expected.c_str());
  constexpr int kSequential = 2000;
  for (int run = 0; same && run < 5; ++run) {
    auto began = std::chrono::steady_clock::now();
    same &= run_clients(port, request, expected, 1, kSequential);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    double rate = kSequential / seconds;
    std::printf("home server sequential GET /status, Connection: close, run %d: %.0f requests/s (goal >= 2000): %s\n",
                run + 1, rate, rate >= 2000 ? "met" : "MISSED");
  }
  stop.send();
  return service.get() == 0 && same;
}

}  // namespace

int main() {
  testing::ServiceEnv env;
  const tunnel::TunnelSettings settings = bench::bench_tunnel_settings(env);

  service::StopChannel stop;
  std::promise<uint16_t> listening;
  std::future<int> service = std::async(std::launch::async, [&] {
    return tunnel::run_pelgrun_service(stop, settings, [&](uint16_t port) { listening.set_value(port); });
  });
  uint16_t port = listening.get_future().get();
  std::string token = read_token(env.data_dir() / "pelgrun-token");
  std::string request =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Pelgrun-Token: " + token + "\r\nConnection: close\r\n\r\n";
  std::string expected = fetch(port, request);
  if (expected.find(" 200 ") == std::string::npos) {
    std::fprintf(stderr, "the service did not answer /status: %s\n", expected.c_str());
    stop.send();
    return 1;
  }
  EpollServer baseline(expected);
  bool same = true;

  constexpr int kSequential = 2000;
  bench::PairedResult sequential = bench::time_pairs(
      5, nullptr, [&] { same &= run_clients(port, request, expected, 1, kSequential); }, nullptr,
      [&] { same &= run_clients(baseline.port(), request, expected, 1, kSequential); });
  report_throughput("sequential GET /status, Connection: close", sequential, kSequential);

  constexpr int kClients = 64, kEach = 100;
  bench::PairedResult parallel = bench::time_pairs(
      5, nullptr, [&] { same &= run_clients(port, request, expected, kClients, kEach); }, nullptr,
      [&] { same &= run_clients(baseline.port(), request, expected, kClients, kEach); });
  report_throughput("64 clients GET /status, Connection: close", parallel, kClients * kEach);

  stop.send();
  int code = service.get();
  if (!same) std::fprintf(stderr, "some replies differed from the first one\n");
  bool home = measure_home_status(env);
  return same && code == 0 && home ? 0 : 1;
}
