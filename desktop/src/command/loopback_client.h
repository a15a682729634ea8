// The desktop's one client of the local services' loopback APIs: the token read from the shared
// data folder without following a link, one request per connection carrying it in the API's
// header, a time-out for the whole exchange on the clock interface, and the reply as JSON or one
// line of error text. Each service's client adds only its routes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora::desktop {

// One service's API as the desktop reaches it, and the texts its callers are given.
struct LoopbackApi {
  std::string base_url;
  std::filesystem::path shared_data_dir;  // holds the token file; empty: no token anywhere
  std::string token_file;
  std::string token_header;
  // A token that cannot be read; with `unreached_is_unavailable`, also a service that could not be
  // connected to (a time-out is not that).
  std::string unavailable_text;
  bool unreached_is_unavailable = false;
  // A failure reply that carries no error text of its own.
  std::string failed_text;
  // Transport and body failures as their whole chain in one text; otherwise only the outer message.
  bool whole_failure_text = false;
  // The user the services run as: root, or the tests' own user for the services they start.
  uid_t listener_owner = 0;
};

// The token file's text trimmed of white space. A missing folder or file, a link in its place, a
// file over 4 KiB or text that is not UTF-8 gives `unavailable_text`, with the cause below it.
Result<std::string> read_loopback_token(const std::filesystem::path& shared_data_dir, std::string_view token_file,
                                        std::string_view unavailable_text);

// Sends one request (JSON content type, `body` when given) and gives a 2xx reply's JSON value, a
// failure reply's "error" text, or the texts `api` names. Once connected and before the first byte,
// the listener on the service's port must be 127.0.0.1's and belong to `api.listener_owner`
// (check_loopback_listener); otherwise the request ends with that check's text and no token is sent.
Result<nlohmann::json> loopback_request(const LoopbackApi& api, std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, std::chrono::milliseconds timeout);

}  // namespace velmora::desktop
