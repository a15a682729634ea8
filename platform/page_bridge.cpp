// The bridge's request reader and the asset protocol's URL reader.
#include "platform/page_bridge.h"

#include "base/percent_encoding.h"

namespace velmora::platform {

std::optional<BridgeRequest> read_bridge_request(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return std::nullopt;

  BridgeRequest request;
  request.id = id->dump();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    request.error = "the call has no command name";
    return request;
  }
  request.name = cmd->get<std::string>();
  auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      request.error = "the arguments of a call must be a JSON object";
      return request;
    }
    request.args = std::move(*args);
  }
  return request;
}

std::optional<std::string> asset_request_path(std::string_view url, std::string_view asset_origin) {
  if (url.substr(0, asset_origin.size()) != asset_origin) return std::nullopt;
  std::string_view encoded = url.substr(asset_origin.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path = percent_decode(encoded);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace velmora::platform
