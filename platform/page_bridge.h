// The pages' command bridge, both directions, for every window shell: reading a call, writing answers
// and events (as JSON lines or as scripts run in a page), the page-side transport, and the file that a
// URL of the asset protocol names. Everything read here comes from web content or a pipe: untrusted.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace velmora::platform {

// A call longer than this is refused unread.
inline constexpr size_t kMaxBridgeCall = size_t{16} << 20;
// Calls nested deeper than this are refused before they are parsed.
inline constexpr int kMaxBridgeNesting = static_cast<int>(kJsonNestingLimit);

// One call: {"id": <whole number or text>, "cmd": <text>, "args": <object or null>}.
struct BridgeRequest {
  std::string id;                    // the id as JSON text, echoed in the answer in the form it came
  std::optional<std::string> error;  // a malformed call, to be rejected with this text
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // Headless bridge only: the window whose page the caller stands for ("window" key); empty when none.
  std::string window;
};

// None for text whose id cannot be read (not an object, no id, an id that is neither a whole number nor
// a text): nobody can be waiting for an answer to it. A call whose id can be read but is otherwise
// malformed (broken JSON after the id included) comes back with `error` set.
std::optional<BridgeRequest> read_bridge_request(std::string_view text);

// The refusal of a call over kMaxBridgeCall, given its first bytes; the id is "null" when they hold none.
BridgeRequest oversized_bridge_request(std::string_view head);

// The answer to a call that no command or operation takes.
std::string command_not_found_text(std::string_view name);  // "Command X not found"

// JSON-lines form (headless): {"id":..,"ok":..} or {"id":..,"error":..}; {"event":..,"payload":..}.
std::string bridge_answer_line(std::string_view id, bool resolved, std::string_view json_text);
std::string bridge_event_line(std::string_view event, std::string_view payload_json);

// Page form: scripts that hand an answer, or an event to one listener, to the page's transport.
std::string bridge_answer_script(std::string_view id, bool resolved, std::string_view json_text);
std::string bridge_listener_call(const nlohmann::json& handler, std::string_view event_json, int64_t listener_id,
                                 std::string_view payload_json);
// Wraps calls made with bridge_listener_call so they run only where the transport exists.
std::string bridge_guarded_script(std::string_view calls);

// The page side. The transport runs in each page's top frame and posts a call by dispatching a DOM
// event that only the bridge's own script world hears; that world forwards it to the message handler.
inline constexpr const char* kBridgeMessageHandler = "velmora";
inline constexpr const char* kBridgeScriptWorld = "velmora-bridge";
std::string bridge_transport_script(std::string_view asset_origin);
std::string bridge_world_script();

// Splits a byte stream into calls in linear time. A line over the limit is not kept: its first bytes
// are held for the id, the rest is skipped up to its line feed, and it comes out as a refusal.
class BridgeLineReader {
 public:
  using Sink = std::function<void(std::string line, bool oversized)>;
  explicit BridgeLineReader(size_t max_line = kMaxBridgeCall) : max_line_(max_line) {}
  void feed(std::string_view bytes, const Sink& sink);
  // The input ended: a last line without a line feed still counts.
  void finish(const Sink& sink);
  // Bytes held for the line being read (its capacity), for checks that a long line was let go.
  size_t held_bytes() const { return buffer_.capacity(); }

 private:
  void complete(const Sink& sink);
  size_t max_line_;
  std::string buffer_;
  bool oversized_ = false;
};

// The absolute path in "<asset_origin><percent-encoded path>", before it is made canonical; none for
// another origin, a path that is not absolute, or one holding a NUL byte. A query or fragment is cut.
std::optional<std::string> asset_request_path(std::string_view url, std::string_view asset_origin);

}  // namespace velmora::platform
