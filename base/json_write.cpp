// JSON text output: held values written without recursion (nlohmann's serializer for scalars and
// escapes), the fixed-order object writer and the shortest round-trip form of floating-point numbers.
#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace velmora {
namespace {

constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

// Indents every line after the first by `indent`, so a pretty fragment fits one level deeper.
// Safe on JSON text: line breaks inside strings are always escaped.
std::string indent_continuation(const std::string& text, std::string_view indent) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Writes a held value with an explicit stack instead of nlohmann's recursive serializer, so a
// value of any depth is written without running out of thread stack. Scalars and keys still go
// through nlohmann, which keeps numbers and escapes exactly as its dump writes them.
std::string write_held(const nlohmann::json& root, int indent) {
  using nlohmann::json;
  struct Open {
    const json* container;
    json::const_iterator next;
  };
  const bool pretty = indent >= 0;
  std::string out;
  std::vector<Open> stack;
  auto newline = [&](size_t level) {
    out += '\n';
    out.append(level * static_cast<size_t>(indent), ' ');
  };
  // Writes a scalar whole, or the opening of a container (an empty one whole).
  auto begin = [&](const json& v) {
    if (!v.is_structured()) {
      out += v.dump(-1, ' ', false, kReplaceInvalid);
      return;
    }
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    out += v.is_object() ? '{' : '[';
    stack.push_back({&v, v.cbegin()});
  };
  begin(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const bool object = top.container->is_object();
    if (top.next == top.container->cend()) {
      if (pretty) newline(stack.size() - 1);
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (pretty) newline(stack.size());
    const json& element = *top.next;
    if (object) {
      out += json(top.next.key()).dump(-1, ' ', false, kReplaceInvalid);
      out += pretty ? ": " : ":";
    }
    ++top.next;
    begin(element);  // may grow the stack; `top` is not used after this
  }
  return out;
}

}  // namespace

std::string json_compact(const nlohmann::json& value) { return write_held(value, -1); }

std::string json_pretty(const nlohmann::json& value) { return write_held(value, 2); }

std::string json_quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, kReplaceInvalid);
}

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and their exponent, then laid out in plain decimal while the
  // point stays within 16 digits, and as d.ddde±x beyond.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view key, std::string value_text) {
  members_.emplace_back(json_quote(key), std::move(value_text));
  return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view key, std::string_view text) {
  return raw(key, json_quote(text));
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view key, bool value) {
  return raw(key, value ? "true" : "false");
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view key, std::nullptr_t) { return raw(key, "null"); }

JsonObjectWriter& JsonObjectWriter::field(std::string_view key, double value) {
  return raw(key, json_float_text(value));
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view key, const JsonObjectWriter& nested) {
  return raw(key, nested.str());
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view key, const std::vector<std::string>& texts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : texts) list.push_back(t);
  return field(key, list);
}

std::string JsonObjectWriter::str() const {
  if (members_.empty()) return "{}";
  std::string out = "{";
  const bool pretty = layout_ == Layout::pretty;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i) out += ',';
    if (pretty) {
      out += "\n  ";
      out += members_[i].first;
      out += ": ";
      out += indent_continuation(members_[i].second, "  ");
    } else {
      out += members_[i].first;
      out += ':';
      out += members_[i].second;
    }
  }
  out += pretty ? "\n}" : "}";
  return out;
}

}  // namespace velmora
