// The local services' settings, read once at start-up.
#include "desktop/src/main/service_settings.h"

#include "base/ascii.h"
#include "desktop/src/vpn/vpn_state.h"
#include "service_common/contracts/home_server_contract.h"
#include "service_common/contracts/tunnel_contract.h"

namespace velmora::desktop {

std::optional<std::string> loopback_service_url(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  static constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view port = std::string_view(text).substr(kPrefix.size());
  // Five digits at most keep the value below 100000, so the sum cannot overflow; refusing a
  // leading zero also rules out port 0.
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return text;
}

namespace {

std::string url_setting(const platform::EnvLookup& env, const char* name, std::string fallback) {
  if (auto value = env(name))
    if (auto url = loopback_service_url(*value)) return *url;
  return fallback;
}

}  // namespace

ServiceSettings read_service_settings(const platform::EnvLookup& env) {
  ServiceSettings settings;
  settings.tunnel_service_url = url_setting(env, kTunnelServiceUrlSetting, tunnel_contract::default_url());
  settings.private_server = home_server::default_private_server_endpoint(env);
  // Must follow the line above, which assigns the whole endpoint and would overwrite this URL.
  settings.private_server.base_url = url_setting(env, kPrivateServerUrlSetting, home_server_contract::default_url());
  return settings;
}

}  // namespace velmora::desktop
