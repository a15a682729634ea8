// The stored login: tokens of the main backend and their expiry in Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::core {

struct StoredLogin {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at_unix = 0;

  bool operator==(const StoredLogin&) const = default;
};

// Usable without a refresh: now + 60 < expiry (whole seconds, signed comparison).
bool login_is_fresh(const StoredLogin& session);

}  // namespace velmora::core
