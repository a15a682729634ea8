// Writing JSON text: held values with their keys in ascending byte order (nlohmann's default
// `json`), and objects whose members keep a fixed order (request bodies, device.json).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// A held value as compact text: no whitespace, keys sorted, non-ASCII written as UTF-8 bytes.
std::string json_compact(const nlohmann::json& value);
// A held value pretty-printed with a two-space indent and "key": value members; no final newline.
std::string json_pretty(const nlohmann::json& value);
// A JSON string literal: only quote, backslash and control characters below 0x20 are escaped
// ("/" and non-ASCII stay as they are); bytes that are not UTF-8 become U+FFFD.
std::string json_quote(std::string_view text);
// Shortest text that reads back as the same double: "1.0", "3600.5", "0.0001", "1e17", "1.5e-7".
// NaN and the infinities, which JSON cannot carry, give "null".
std::string json_float_text(double value);

// Builds one JSON object whose members appear in the order they are added:
//   JsonObjectWriter w;
//   w.field("email", email).field("source", "desktop");
//   std::string body = w.str();   // {"email":"...","source":"desktop"}
// The pretty layout puts each member on its own line, indented by two spaces, as "key": value,
// and ends with "}" (no newline after it). Held values follow the writer's layout; a nested
// writer keeps its own layout and is indented to fit.
class JsonObjectWriter {
 public:
  enum class Layout { compact, pretty };

  explicit JsonObjectWriter(Layout layout = Layout::compact) : layout_(layout) {}

  JsonObjectWriter& field(std::string_view key, std::string_view text);
  JsonObjectWriter& field(std::string_view key, const char* text) { return field(key, std::string_view(text)); }
  JsonObjectWriter& field(std::string_view key, const std::string& text) { return field(key, std::string_view(text)); }
  JsonObjectWriter& field(std::string_view key, bool value);
  JsonObjectWriter& field(std::string_view key, std::nullptr_t);
  JsonObjectWriter& field(std::string_view key, double value);
  JsonObjectWriter& field(std::string_view key, const JsonObjectWriter& nested);

  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonObjectWriter& field(std::string_view key, I value) {
    return raw(key, std::to_string(value));
  }

  // A held value, written with sorted keys in this writer's layout.
  template <class J>
    requires std::same_as<J, nlohmann::json>
  JsonObjectWriter& field(std::string_view key, const J& value) {
    return raw(key, layout_ == Layout::pretty ? json_pretty(value) : json_compact(value));
  }

  // None is written as null; the key is always present.
  template <class X>
  JsonObjectWriter& field(std::string_view key, const std::optional<X>& value) {
    if (!value) return field(key, nullptr);
    return field(key, *value);
  }

  // A list of texts as a JSON array.
  JsonObjectWriter& field(std::string_view key, const std::vector<std::string>& texts);

  std::string str() const;

 private:
  JsonObjectWriter& raw(std::string_view key, std::string value_text);

  Layout layout_;
  std::vector<std::pair<std::string, std::string>> members_;  // quoted key, value text
};

}  // namespace velmora
