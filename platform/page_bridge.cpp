// The bridge's call reader and answer writers, the page-side transport, the line splitter and the asset
// protocol's URL reader.
#include "platform/page_bridge.h"

#include <algorithm>
#include <cmath>

#include "base/json_record.h"
#include "base/percent_encoding.h"

namespace velmora::platform {

namespace {

// The error handler replaces ill-formed UTF-8; with the default handler nlohmann's dump would
// throw on such text.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How much of an over-long line is kept to find its id.
constexpr size_t kOversizedHead = 4096;

// Reads the id of a call as far as the text allows, stopping at the id or at the first fault: the
// members before the id must be well formed, what follows it may be anything.
class IdScanner : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both nothing and bad_id end as no id in scan_id. They differ only in how the scan stopped:
  // bad_id marks an "id" member or a top-level array that cannot be used.
  enum class Found { nothing, id, bad_id };
  Found found = Found::nothing;
  std::string id;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return whole(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return whole(std::to_string(v)); }
  // A whole number written with a fraction or an exponent ("1.0", "1e3") is still a whole number, and
  // is answered as written.
  bool number_float(number_float_t v, const string_t& text) override {
    if (depth_ == 1 && id_next_ && std::isfinite(v) && v == std::floor(v)) return whole(text);
    return value(v);
  }
  // A text id is dumped back to JSON, quotes and escapes included, so the answer writers can paste
  // it in unchanged. Returning false stops the parser as soon as the id is known.
  bool string(string_t& v) override {
    if (depth_ == 1 && id_next_) {
      found = Found::id;
      id = dump(nlohmann::json(v));
      return false;
    }
    return value(nullptr);
  }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && id_next_) return bad();
    return ++depth_, true;
  }
  bool key(string_t& k) override {
    // Only a key of the outermost object counts. In {"args":{"id":1},"id":2} the inner key is met
    // at depth 2 and passed over, so the id is 2.
    id_next_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && id_next_)) return bad();  // a call is an object
    return ++depth_, true;
  }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class T>
  bool value(const T&) {
    if (depth_ == 0) return false;  // a bare value is no call
    if (depth_ == 1 && id_next_) return bad();
    return true;
  }
  bool whole(std::string text) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && id_next_) {
      found = Found::id;
      id = std::move(text);
      return false;
    }
    return true;
  }
  bool bad() {
    found = Found::bad_id;
    return false;
  }
  int depth_ = 0;
  bool id_next_ = false;
};

// Strict mode is off, so text after the stopping point is not looked at. When "id" occurs twice,
// the first one is taken.
std::optional<std::string> scan_id(std::string_view text) {
  IdScanner scanner;
  nlohmann::json::sax_parse(text, &scanner, nlohmann::json::input_format_t::json, false);
  if (scanner.found != IdScanner::Found::id) return std::nullopt;
  return scanner.id;
}

}  // namespace

// The id is read before anything else so that each later refusal can be addressed to its caller.
// The nesting check has to come before the full parse, which builds the whole tree. A "window"
// that is not text is ignored, while "args" may be absent or null and then stays an empty object.
std::optional<BridgeRequest> read_bridge_request(std::string_view text) {
  auto id = scan_id(text);
  if (!id) return std::nullopt;
  BridgeRequest request;
  request.id = std::move(*id);
  if (!check_json_nesting(text).ok()) {
    request.error = "the call is nested deeper than " + std::to_string(kMaxBridgeNesting) + " levels";
    return request;
  }
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    request.error = "the call is not valid JSON";
    return request;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    request.error = "the call has no command name";
    return request;
  }
  request.name = cmd->get<std::string>();
  if (auto window = message.find("window"); window != message.end() && window->is_string())
    request.window = window->get<std::string>();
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

// Without a readable id the answer still goes out, with the JSON text null in its place. The limit
// is turned back into MiB by the shift: 16 << 20 bytes gives 16.
BridgeRequest oversized_bridge_request(std::string_view head) {
  BridgeRequest request;
  request.id = scan_id(head.substr(0, kOversizedHead)).value_or("null");
  request.error = "the call is longer than " + std::to_string(kMaxBridgeCall >> 20) + " MiB";
  return request;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Both id and json_text must already be JSON text, since they are pasted in unescaped. Id 7
// resolved with null gives {"id":7,"ok":null}; rejected with "x" it gives {"id":7,"error":"x"}.
std::string bridge_answer_line(std::string_view id, bool resolved, std::string_view json_text) {
  std::string line = "{\"id\":";
  line.append(id).append(resolved ? ",\"ok\":" : ",\"error\":").append(json_text).append("}");
  return line;
}

std::string bridge_event_line(std::string_view event, std::string_view payload_json) {
  std::string line = "{\"event\":" + dump(nlohmann::json(std::string(event))) + ",\"payload\":";
  line.append(payload_json).append("}");
  return line;
}

std::string bridge_answer_script(std::string_view id, bool resolved, std::string_view json_text) {
  std::string script = "if (window.__VELMORA_IPC__) window.__VELMORA_IPC__.receive({\"id\":";
  script.append(id).append(resolved ? ",\"ok\":true" : ",\"ok\":false").append(",\"value\":");
  script.append(json_text).append("});");
  return script;
}

// Unlike bridge_event_line, this takes the event name as JSON text already, so one encoded name
// can serve many listeners. There is no test for the transport here; bridge_guarded_script adds
// one around a whole batch, and the trailing line feed keeps the calls and its closing brace
// apart.
std::string bridge_listener_call(const nlohmann::json& handler, std::string_view event_json, int64_t listener_id,
                                 std::string_view payload_json) {
  std::string script = "window.__VELMORA_IPC__.receive({\"callback\":" + dump(handler) + ",\"value\":{\"event\":";
  script.append(event_json).append(",\"id\":").append(std::to_string(listener_id)).append(",\"payload\":");
  script.append(payload_json).append("}});\n");
  return script;
}

std::string bridge_guarded_script(std::string_view calls) {
  return "if (window.__VELMORA_IPC__) {\n" + std::string(calls) + "}";
}

// An existing __VELMORA_IPC__ object is extended, not replaced, so members put there earlier
// survive. The origin goes through dump to become a quoted, escaped string literal in the script.
std::string bridge_transport_script(std::string_view asset_origin) {
  return std::string(R"js((function () {
  "use strict";
  var ipc = window.__VELMORA_IPC__ || (window.__VELMORA_IPC__ = {});
  ipc.assetOrigin = )js") +
         dump(nlohmann::json(std::string(asset_origin))) + R"js(;
  ipc.post = function (text) {
    document.dispatchEvent(new CustomEvent("__velmora_ipc_post", { detail: String(text) }));
  };
})();
)js";
}

// The handler's name is pasted in as a property name, so it must stay a valid JavaScript
// identifier. The listener forwards only text details, which is what the transport's post
// dispatches.
std::string bridge_world_script() {
  return std::string(R"js((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.)js") +
         kBridgeMessageHandler + R"js(;
  document.addEventListener("__velmora_ipc_post", function (event) {
    if (typeof event.detail === "string") channel.postMessage(event.detail);
  }, true);
})();
)js";
}

// A call may arrive in pieces, and one piece may hold many calls; buffer_ carries the unfinished
// line from one feed to the next.
void BridgeLineReader::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!oversized_) {
      // While a line is not oversized, buffer_ never exceeds max_line_, so the subtraction cannot
      // wrap. With a limit of 10 and 7 bytes held, 3 more bytes fit and 4 make the line oversized.
      if (part.size() > max_line_ - buffer_.size()) {
        // Keep only the head, for the id, and let the rest of the memory go.
        if (buffer_.size() < kOversizedHead)
          buffer_.append(part.substr(0, kOversizedHead - buffer_.size()));
        buffer_.resize(std::min(buffer_.size(), kOversizedHead));
        buffer_.shrink_to_fit();
        oversized_ = true;
      } else {
        buffer_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    complete(sink);
    bytes.remove_prefix(nl + 1);
  }
}

// Input that ended with a line feed leaves nothing held, so no extra empty call is reported.
void BridgeLineReader::finish(const Sink& sink) {
  if (!buffer_.empty() || oversized_) complete(sink);
}

// The reader's state is reset before the sink runs, so the next line starts fresh even if the sink
// throws. A carriage return is dropped only from a whole line, because the end of an oversized
// head is not the end of its line.
void BridgeLineReader::complete(const Sink& sink) {
  std::string line = std::move(buffer_);
  buffer_ = std::string();
  const bool oversized = oversized_;
  oversized_ = false;
  if (!oversized && !line.empty() && line.back() == '\r') line.pop_back();
  sink(std::move(line), oversized);
}

// The query is cut before decoding, so an encoded %3F stays part of the file name. The checks for
// the leading slash and for NUL come after decoding, so that %00 is caught too. The leading slash
// also rejects a longer host that merely begins with the origin's text.
std::optional<std::string> asset_request_path(std::string_view url, std::string_view asset_origin) {
  if (url.substr(0, asset_origin.size()) != asset_origin) return std::nullopt;
  std::string_view encoded = url.substr(asset_origin.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path = percent_decode(encoded);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace velmora::platform
