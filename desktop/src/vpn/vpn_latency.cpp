// The latency probe: only the response head is waited for; the body is never read.
#include "desktop/src/vpn/vpn_latency.h"

#include <chrono>

#include "base/http_client.h"
#include "base/utf8.h"

namespace velmora::desktop::vpn {

namespace {

constexpr int kAttempts = 5;
constexpr std::chrono::seconds kAttemptTimeout{5};

// Marks the stop the probe asks for once the head is in, so it is not taken for a failure.
constexpr const char* kHeadSeen = "latency probe has the response head";

}  // namespace

VpnNodeLatency measure_node_latency(std::string url) {
  const std::string trimmed = to_lossy_utf8(trim_unicode_whitespace(url));
  if (trimmed.empty()) return {false, std::nullopt, "missing_latency_url"};
  HttpClientOptions options;
  options.timeout = kAttemptTimeout;
  auto client = HttpClient::create(std::move(options));
  if (!client) return {false, std::nullopt, client.error().full()};

  std::optional<uint64_t> best;
  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    HttpRequest request;
    request.url = trimmed;
    const auto started = std::chrono::steady_clock::now();
    std::optional<uint16_t> status;
    HttpBodySink sink;
    sink.on_head = [&](const HttpResponseHead& head) -> Status {
      status = head.status;
      return Error(kHeadSeen);
    };
    auto sent = client->stream(request, sink);
    if (!status) {
      last_error = sent.ok() ? std::string("no reply received") : sent.error().full();
      continue;
    }
    if (*status >= 200 && *status <= 299) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const auto ms = static_cast<uint64_t>(elapsed.count());
      if (!best || ms < *best) best = ms;
      last_error.reset();
    } else {
      last_error = "http_" + std::to_string(*status);
    }
  }
  if (best) return {true, best, std::nullopt};
  return {false, std::nullopt, last_error.value_or("no reply received")};
}

}  // namespace velmora::desktop::vpn
