// Proxy bypass for loopback: libcurl honours http_proxy and friends, and a test's request to
// 127.0.0.1 must never be sent to a proxy elsewhere.
#include "tests/support/loopback_proxy_guard.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace velmora::testing {
namespace {

void add_loopback(const char* variable) {
  std::string list;
  if (const char* current = std::getenv(variable)) list = current;
  if (!list.empty()) list += ",";
  list += "127.0.0.1,localhost,::1";
  setenv(variable, list.c_str(), 1);
}

// Before main, while no other thread can read the environment.
[[maybe_unused]] const bool g_applied_at_start = [] {
  keep_loopback_off_proxies();
  return true;
}();

}  // namespace

void keep_loopback_off_proxies() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_loopback("NO_PROXY");
    add_loopback("no_proxy");
  });
}

}  // namespace velmora::testing
