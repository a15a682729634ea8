// The drive-service session: lives only in memory, never written to disk or sent to the front end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::core {

struct DriveSession {
  std::string token;
  std::string token_type;
  std::string expires_at;  // RFC 3339 text
  uint64_t expires_in_seconds = 0;
  std::string kossam_base_url;
  std::string device_id;
  std::string source_ip;
  std::vector<std::string> scopes;
};

// True when `expires_at` parses as RFC 3339 and now + 30 s is before it (whole seconds, UTC).
bool drive_session_is_current(const std::string& expires_at);

}  // namespace velmora::core
