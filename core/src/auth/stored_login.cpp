// Reads, writes and deletes the protected stored-login file.
#include "core/src/auth/stored_login.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/quarantine.h"
#include "platform/data_protection.h"

namespace velmora::core {

// Describes the stored-login JSON for from_json_text; the pointer is unnamed and only selects the
// overload for StoredLogin. The names must match those in serialize_stored_login: a saved file
// that no longer parses is moved aside by load_stored_login, and the user's login is lost with it.
JsonRecordSchema describe_json(const StoredLogin*) {
  return json_record<StoredLogin>("StoredLogin", json_field("access_token", &StoredLogin::access_token),
                                      json_field("refresh_token", &StoredLogin::refresh_token),
                                      json_field("expires_at_unix", &StoredLogin::expires_at_unix));
}

Result<StoredLogin> parse_stored_login(std::string_view text) { return from_json_text<StoredLogin>(text); }

std::string serialize_stored_login(const StoredLogin& session) {
  JsonObjectWriter w;
  w.field("access_token", session.access_token)
      .field("refresh_token", session.refresh_token)
      .field("expires_at_unix", session.expires_at_unix);
  return w.str();
}

// Sends the refresh token alone; the access token and expiry stay out of the body.
std::string refresh_login_request_body(const StoredLogin& session) {
  JsonObjectWriter w;
  w.field("refresh_token", session.refresh_token);
  return w.str();
}

// Takes the response by value so that the tokens can be moved out of it. An absolute expires_at
// wins; otherwise the expiry is counted from the local clock.
StoredLogin login_from_token_response(LoginTokenResponse response) {
  StoredLogin session{std::move(response.access_token), std::move(response.refresh_token), 0};
  if (response.expires_at) {
    session.expires_at_unix = *response.expires_at;
  } else {
    int64_t now = unix_seconds_now();
    // Without either field the login is taken to last an hour: at now = 1700000000 the expiry
    // becomes 1700003600.
    int64_t add = response.expires_in.value_or(3600);
    // Saturate rather than overflow on extreme values from the backend.
    if (add > 0 && now > INT64_MAX - add) session.expires_at_unix = INT64_MAX;
    else if (add < 0 && now < INT64_MIN - add) session.expires_at_unix = INT64_MIN;
    else session.expires_at_unix = now + add;
  }
  return session;
}

std::optional<StoredLogin> load_stored_login(const std::filesystem::path& path, const std::filesystem::path& key_file) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A missing file or a failed status query means no login, and nothing is moved aside.
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  // The lambda lets reading, decrypting and parsing share one failure path: the file is moved
  // aside and the caller sees no login rather than an error.
  auto loaded = [&]() -> Result<StoredLogin> {
    auto protected_bytes = VEL_TRY_CTX(read_file_bytes(path), "read encrypted Supabase session");
    auto plain = VEL_TRY_CTX(platform::unprotect_data(protected_bytes, key_file), "decrypt Supabase session");
    return VEL_TRY_CTX(parse_stored_login(plain), "parse Supabase session");
  }();
  if (loaded) return std::move(loaded).value();
  (void)quarantine_invalid_file(path, "quarantine invalid local auth file");
  return std::nullopt;
}

Status save_stored_login(const std::filesystem::path& path, const StoredLogin& session,
                         const std::filesystem::path& key_file) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // An existing folder is not an error for create_directories, so ec is set only when the folder
  // cannot be made.
  if (ec) return Error(ec.message()).context("create Supabase session directory");
  std::string plain = serialize_stored_login(session);
  // The tokens are encrypted before anything is written, so a failure here leaves an earlier login
  // file as it was.
  auto protected_bytes = platform::protect_data(plain, key_file);
  if (!protected_bytes) return std::move(protected_bytes).error().context("encrypt Supabase session");
  if (auto w = write_file_atomic(path, *protected_bytes, 0600); !w)
    return std::move(w).error().context("write encrypted Supabase session");
  return {};
}

// Can be called repeatedly: the aim is that no file is left, so an absent file or folder counts as
// success, and other errors, such as a denied removal, are returned.
Status clear_stored_login(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // remove() reports a missing file as success; a missing folder shows up as ENOENT/ENOTDIR.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return Error(ec.message()).context("clear Supabase session");
  return {};
}

}  // namespace velmora::core
