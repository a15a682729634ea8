// Writing and reading the relay's JSON messages, and the relay address rules.
#include "private_server_service/src/relay/relay_messages.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_record.h"

namespace velmora::private_server {
namespace {

// Held JSON objects keep their members in byte order of the names, which is the order the
// relay messages are written in.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse_object(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

bool has_type(const nlohmann::json& object, std::string_view type) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

std::string relay_register_message(std::string_view public_key, const std::optional<std::string>& token) {
  nlohmann::json message = {{"publicKey", std::string(public_key)}, {"type", "register"}};
  if (token) message["token"] = *token;
  return compact(message);
}

std::string relay_packet_message(std::string_view client_addr, std::string_view datagram) {
  // Written straight into one string: this runs once per datagram. The members are in byte order
  // of their names, as a held object would write them.
  std::string message = "{\"clientAddr\":" + compact(std::string(client_addr)) + ",\"data\":\"";
  message.reserve(message.size() + (datagram.size() + 2) / 3 * 4 + 20);
  message += base64_encode(datagram);
  message += "\",\"type\":\"packet\"}";
  return message;
}

RegistrationReply read_registration_reply(std::string_view text, std::optional<uint16_t>& relay_port) {
  relay_port.reset();
  auto object = parse_object(text);
  if (!object || !has_type(*object, "registered")) return RegistrationReply::skip;
  auto it = object->find("relayPort");
  // Only a number written as a plain non-negative integer parses as unsigned; a port outside
  // 1-65535 is no port (taking its low bits would publish some other port).
  if (it != object->end() && it->is_number_unsigned()) {
    uint64_t port = it->get<uint64_t>();
    if (port >= 1 && port <= 65535) relay_port = static_cast<uint16_t>(port);
  }
  return RegistrationReply::registered;
}

namespace {

// What is left to check once the members are known to be strings, in the general reader's order.
Result<RelayPacket> packet_from_members(std::string_view client_addr, std::string_view data) {
  // The address keys the client table and travels with every answer: a relay gets no more room
  // than an IPv6 address with a port needs.
  if (client_addr.empty() || client_addr.size() > kMaxClientAddrLength) {
    return Error("packet `clientAddr` empty or longer than " + std::to_string(kMaxClientAddrLength) + " bytes");
  }
  auto bytes = base64_decode(data);
  if (!bytes.ok()) return std::move(bytes).error().context("packet `data`");
  return RelayPacket{std::string(client_addr), std::move(bytes).value()};
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a shaped string may hold as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

class ShapeScanner {
 public:
  explicit ShapeScanner(std::string_view text) : text_(text) {}

  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A string of plain bytes only; anything else is another shape.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const size_t start = at_;
    while (at_ < text_.size() && kPlainBytes[static_cast<unsigned char>(text_[at_])]) ++at_;
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    return text_.substr(start, at_++ - start);
  }

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Result<RelayPacket> read_packet_message(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed.ok()) return std::move(parsed).error();
  if (!parsed->is_object()) return Error("not a JSON object");
  const nlohmann::json& object = *parsed;
  if (!has_type(object, "packet")) return Error("not a packet message");
  auto addr = object.find("clientAddr");
  if (addr == object.end() || !addr->is_string()) return Error("packet without a string `clientAddr`");
  auto data = object.find("data");
  if (data == object.end() || !data->is_string()) return Error("packet without a string `data`");
  return packet_from_members(addr->get_ref<const std::string&>(), data->get_ref<const std::string&>());
}

std::optional<Result<RelayPacket>> read_shaped_packet_message(std::string_view text) {
  ShapeScanner scan(text);
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string_view> client_addr, data, type;
  for (int member = 0; member < 3; ++member) {
    if (member > 0 && !scan.take(',')) return std::nullopt;
    auto key = scan.plain_string();
    if (!key || !scan.take(':')) return std::nullopt;
    auto value = scan.plain_string();
    if (!value) return std::nullopt;
    std::optional<std::string_view>* slot = *key == "clientAddr" ? &client_addr
                                            : *key == "data"     ? &data
                                            : *key == "type"     ? &type
                                                                 : nullptr;
    // Another member, or one named twice (where the general reader keeps the last).
    if (!slot || *slot) return std::nullopt;
    *slot = value;
  }
  if (!scan.take('}') || !scan.at_end()) return std::nullopt;
  if (*type != "packet") return Result<RelayPacket>(Error("not a packet message"));
  return packet_from_members(*client_addr, *data);
}

std::optional<RelayPacket> read_relay_packet(std::string_view text) {
  auto shaped = read_shaped_packet_message(text);
  auto packet = shaped ? std::move(*shaped) : read_packet_message(text);
  if (!packet.ok()) return std::nullopt;
  return std::move(packet).value();
}

std::string relay_host_for_endpoint(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("wss://")) {
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else {
    return "relay";
  }
  rest = rest.substr(0, rest.find('/'));
  // An IPv6 literal keeps its brackets, so "<host>:<port>" stays readable.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) return std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

Result<RelayUrl> parse_relay_url(std::string_view address) {
  RelayUrl url;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    url.tls = true;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else {
    return Error("unsupported relay address scheme");
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return Error("relay address with user information");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("relay address with an unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("relay address with an invalid port");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("relay address without a host");
  if (!port.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Error("relay address with an invalid port");
    }
  }
  url.host = std::string(host);
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  url.host_header = std::string(authority);
  return url;
}

}  // namespace velmora::private_server
