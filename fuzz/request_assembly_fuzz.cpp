// Feeds arbitrary bytes to the listener's reading stage as a connection's reads of any sizes: the
// request is assembled the same whichever way the bytes are cut, and a complete one is offered to
// the tunnel service's quick reply (the 401 without the token, /status while the state is fresh).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "fuzz/private_folder.h"
#include "base/process_runner.h"
#include "service_common/src/request_reader.h"
#include "tunnel_service/src/tunnel_api.h"

namespace {

using namespace velmora;

const std::string kToken = "fuzz-token-7c1d2e";

// velmora-sc answering every query with a running tunnel; no process is started.
class RunningTunnel : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessRequest&) override {
    return ProcessOutput{0, 0, "SERVICE_NAME: x\n        STATE              : 4  RUNNING\n", ""};
  }
  Status spawn_detached(const ProcessRequest&) override { return Error("not used"); }
};

struct Fixture {
  // The service's data folder is a private one of the fuzzer's own.
  fuzzing::PrivateFolder folder{true};
  ManualClock clock;
  ScopedTime time{&clock};
  RunningTunnel runner;
  ScopedProcessRunner installed{&runner};
  tunnel::TunnelSettings settings;
  tunnel::TunnelStateCache states;
  service::RequestReaderSettings reader = tunnel::pelgrun_api_rules().reader;

  Fixture() {
    settings.sc = {"velmora-sc", "run velmora-sc", false};
    // Small caps, so inputs of a few kilobytes reach them.
    reader.head_limit = 2048;
    reader.body_limit = 2048;
    (void)states.get(settings);  // fresh from here on: the clock does not move
  }
};

// Each read as the listener feeds it: the rest of a read that ended the head goes to the body.
Result<bool> feed_read(service::RequestAssembler& assembler, std::string_view bytes) {
  size_t taken = VEL_TRY(assembler.feed(bytes));
  if (taken < bytes.size()) VEL_TRY(assembler.feed(bytes.substr(taken)));
  return assembler.complete();
}

bool same(const service::HttpRequest& a, const service::HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::service;
  static Fixture fixture;
  if (size == 0) return 0;
  // The first byte sets the sizes of the reads, the rest is what the connection carries.
  uint32_t seed = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestAssembler whole(fixture.reader);
  Result<bool> whole_done = feed_read(whole, stream);

  RequestAssembler pieces(fixture.reader);
  Result<bool> pieces_done = false;
  for (size_t at = 0; at < stream.size() && pieces_done.ok() && !*pieces_done;) {
    seed = seed * 1103515245u + 12345u;
    size_t length = std::min<size_t>(1 + (seed >> 16) % 300, stream.size() - at);
    pieces_done = feed_read(pieces, stream.substr(at, length));
    at += length;
  }

  // A head longer than the cap may pass when its end comes in the same read; otherwise the way
  // the bytes were cut changes nothing.
  size_t blank = stream.find("\r\n\r\n");
  bool head_within_cap = blank == std::string_view::npos || blank + 4 <= fixture.reader.head_limit;
  if (head_within_cap && whole_done.ok() != pieces_done.ok()) std::abort();
  if (!whole_done.ok() || !pieces_done.ok()) return 0;
  if (*whole_done != *pieces_done) std::abort();
  if (!*whole_done) return 0;

  Result<HttpRequest> request = whole.take();
  Result<HttpRequest> again = pieces.take();
  if (request.ok() != again.ok() || (request.ok() && !same(*request, *again))) std::abort();
  if (!request.ok()) return 0;

  std::optional<std::string> reply =
      velmora::tunnel::quick_pelgrun_reply(*request, kToken, fixture.settings, fixture.states);
  auto token = first_header(request->headers, "x-velmora-pelgrun-token");
  bool allowed = token && *token == kToken;
  if (!allowed && (!reply || !reply->starts_with("HTTP/1.1 401 "))) std::abort();
  if (allowed && request->method == "GET" && request->path == "/status" &&
      (!reply || !reply->starts_with("HTTP/1.1 200 ")))
    std::abort();
  return 0;
}
