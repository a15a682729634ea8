// The stored login: tokens of the main backend and their expiry in Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::core {

struct SupabaseSession {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at_unix = 0;

  bool operator==(const SupabaseSession&) const = default;
};

// Usable without a refresh: now + 60 < expiry (whole seconds, signed comparison).
bool session_is_fresh(const SupabaseSession& session);

}  // namespace velmora::core
