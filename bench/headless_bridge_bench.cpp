// The headless bridge reading one 100 MB line from a pipe (and refusing it), beside reading the same
// bytes from a pipe and doing nothing with them. Medians of alternating pairs.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_timing.h"
#include "platform/headless/headless_shell.h"

namespace {

constexpr int kPairs = 5;
constexpr size_t kLine = size_t{100} << 20;

// Writes the line and its line feed, then closes the pipe.
std::thread writer(int fd, const std::string& bytes) {
  return std::thread([fd, &bytes] {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

void through_the_bridge(const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  size_t answers = 0;
  velmora::platform::HeadlessOptions options;
  options.input_fd = fds[0];
  options.output = [&](const std::string&) { ++answers; };
  velmora::platform::HeadlessShell shell(options);
  std::thread w = writer(fds[1], bytes);
  shell.run({});  // returns once the input ended and the refusal is written
  w.join();
  ::close(fds[0]);
  if (answers != 1) std::abort();
}

void plain_read(const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::thread w = writer(fds[1], bytes);
  std::vector<char> chunk(65536);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fds[0], chunk.data(), chunk.size())) > 0;) total += static_cast<size_t>(n);
  w.join();
  ::close(fds[0]);
  if (total != bytes.size()) std::abort();
}

}  // namespace

int main() {
  std::string bytes = R"({"id":1,"cmd":"echo","args":{"blob":")";
  bytes.append(kLine, 'x');
  bytes += "\"}}\n";
  using namespace velmora::bench;
  const PairedResult result = time_pairs(
      kPairs, {}, [&] { through_the_bridge(bytes); }, {}, [&] { plain_read(bytes); });
  report("a 100 MB bridge line, read and refused / reading the same bytes", result, 3.0);
  return 0;
}
