// Writing and reading the relay's JSON messages, and the relay address rules.
#include "private_server_service/src/relay/relay_messages.h"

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

std::optional<RelayPacket> read_relay_packet(std::string_view text) {
  auto object = parse_object(text);
  if (!object || !has_type(*object, "packet")) return std::nullopt;
  auto addr = object->find("clientAddr");
  auto data = object->find("data");
  if (addr == object->end() || !addr->is_string() || data == object->end() || !data->is_string()) {
    return std::nullopt;
  }
  // The address keys the client table and travels with every answer: a relay gets no more room
  // than an IPv6 address with a port needs.
  const std::string& client_addr = addr->get_ref<const std::string&>();
  if (client_addr.empty() || client_addr.size() > kMaxClientAddrLength) return std::nullopt;
  auto bytes = base64_decode(data->get_ref<const std::string&>());
  if (!bytes.ok()) return std::nullopt;
  return RelayPacket{addr->get<std::string>(), std::move(bytes).value()};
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
