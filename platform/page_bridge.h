// Reading what pages send to a window shell: a call posted through the command bridge, and the file
// that a URL of the asset protocol names. Both come from web content, so neither trusts its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// One call as a page's transport posts it: {"id": <number>, "cmd": <text>, "args": <object or null>}.
struct BridgeRequest {
  std::string id;                    // the id as JSON text, echoed in the answer
  std::optional<std::string> error;  // a malformed call, to be rejected with this text
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// None for text that is no call at all (not a JSON object, or without a numeric id): it gets no answer.
std::optional<BridgeRequest> read_bridge_request(std::string_view text);

// The absolute path in "<asset_origin><percent-encoded path>", before it is made canonical; none for
// another origin, a path that is not absolute, or one holding a NUL byte. A query or fragment is cut.
std::optional<std::string> asset_request_path(std::string_view url, std::string_view asset_origin);

}  // namespace velmora::platform
