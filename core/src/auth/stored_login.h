// The stored login file "supabase-session.dpapi": compact JSON protected for the current account.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/src/auth/login_tokens.h"

namespace velmora::core {

inline constexpr const char* kStoredLoginFileName = "supabase-session.dpapi";

// The token record of the backend's login and refresh replies (under the key "session").
struct LoginTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<int64_t> expires_in;
  std::optional<int64_t> expires_at;
};

// None when the file is missing or unusable (an unusable file is moved aside first). `key_file` is
// the account's data-protection key.
std::optional<StoredLogin> load_stored_login(const std::filesystem::path& path, const std::filesystem::path& key_file);
Status save_stored_login(const std::filesystem::path& path, const StoredLogin& session,
                         const std::filesystem::path& key_file);
// A missing file counts as deleted.
Status clear_stored_login(const std::filesystem::path& path);

StoredLogin login_from_token_response(LoginTokenResponse response);

// Compact JSON, keys access_token, refresh_token, expires_at_unix in that order.
std::string serialize_stored_login(const StoredLogin& session);
Result<StoredLogin> parse_stored_login(std::string_view text);
// Body of POST /auth/refresh: {"refresh_token":"..."}.
std::string refresh_login_request_body(const StoredLogin& session);

}  // namespace velmora::core
