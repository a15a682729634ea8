// Strict reading of JSON records. A record is a plain struct described once by its fields; the
// same description reads the object form (by key) and the array form (by position), from text
// or from an already parsed value, and failures carry the fixed texts callers match on.
//
//   struct LoginRequest { std::string email; std::string password; };
//   JsonRecordSchema describe_json(const LoginRequest*) {   // found by argument-dependent lookup
//     return json_record<LoginRequest>("LoginRequest",
//                                      json_field("email", &LoginRequest::email),
//                                      json_field("password", &LoginRequest::password));
//   }
//   Result<LoginRequest> r = from_json_text<LoginRequest>(body);
//
// Field types and their kinds: std::string (text), bool, uint16_t, uint32_t, uint64_t (u64, or
// usize with .as_usize()), int32_t, int64_t, double, std::vector<std::string>, nlohmann::json (any
// value), a described record, std::vector of a described record, and std::optional of each of
// these (absent or null gives none). A plain field is required unless .or_default(v) is given:
// then an absent key, or a missing trailing element of the array form, gives v. Describe a
// nested record before the records that hold it, in the same namespace as its struct.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora {

enum class JsonKind : uint8_t {
  text, boolean, u16, u32, u64, usize, i32, i64, f64, text_list, any, record, record_list, custom
};

struct JsonRecordSchema;

// One field of a record, with type-erased access to its member.
struct JsonFieldSchema {
  std::string key;
  std::string alias;                                  // empty: none
  JsonKind kind = JsonKind::text;
  bool nullable = false;                              // a std::optional member: null and absence give none
  bool has_default = false;                           // absence gives `apply_default`
  const JsonRecordSchema& (*nested)() = nullptr;      // record and record_list
  std::function<void*(void* record)> member;          // the member inside a record
  void* (*fresh)(void* member) = nullptr;             // resets (or emplaces) the value, returns it
  void (*set_none)(void* member) = nullptr;
  void* (*append)(void* list) = nullptr;              // record_list: a new last element
  std::function<void(void* member)> apply_default;
  std::function<Status(const nlohmann::json&, void* member)> custom;
};

struct JsonRecordSchema {
  std::string name;  // "LoginRequest": errors name it "struct LoginRequest"
  std::vector<JsonFieldSchema> fields;
};

namespace json_detail {

template <class X> struct optional_of { using type = X; static constexpr bool value = false; };
template <class X> struct optional_of<std::optional<X>> { using type = X; static constexpr bool value = true; };
template <class X> struct vector_of { static constexpr bool value = false; };
template <class X> struct vector_of<std::vector<X>> { using type = X; static constexpr bool value = true; };
template <class> inline constexpr bool unsupported = false;

template <class R>
concept described = requires(const R* r) {
  { describe_json(r) } -> std::convertible_to<JsonRecordSchema>;
};

template <class X>
constexpr JsonKind kind_of() {
  if constexpr (std::is_same_v<X, std::string>) return JsonKind::text;
  else if constexpr (std::is_same_v<X, bool>) return JsonKind::boolean;
  else if constexpr (std::is_same_v<X, uint16_t>) return JsonKind::u16;
  else if constexpr (std::is_same_v<X, uint32_t>) return JsonKind::u32;
  else if constexpr (std::is_same_v<X, uint64_t>) return JsonKind::u64;
  else if constexpr (std::is_same_v<X, int32_t>) return JsonKind::i32;
  else if constexpr (std::is_same_v<X, int64_t>) return JsonKind::i64;
  else if constexpr (std::is_same_v<X, double>) return JsonKind::f64;
  else if constexpr (std::is_same_v<X, std::vector<std::string>>) return JsonKind::text_list;
  else if constexpr (std::is_same_v<X, nlohmann::json>) return JsonKind::any;
  else if constexpr (described<X>) return JsonKind::record;
  else if constexpr (vector_of<X>::value) {
    static_assert(described<typename vector_of<X>::type>, "list elements must be text or a described record");
    return JsonKind::record_list;
  } else {
    static_assert(unsupported<X>, "unsupported JSON field type");
    return JsonKind::any;
  }
}

Status read_text(const JsonRecordSchema& schema, std::string_view text, void* out);
Status read_value(const JsonRecordSchema& schema, const nlohmann::json& value, void* out);

}  // namespace json_detail

// The description of R, built once.
template <class R>
const JsonRecordSchema& json_schema() {
  static const JsonRecordSchema schema = describe_json(static_cast<const R*>(nullptr));
  return schema;
}

template <class T, class M>
class JsonField {
 public:
  using Inner = typename json_detail::optional_of<M>::type;
  static constexpr bool kOptional = json_detail::optional_of<M>::value;

  JsonField(std::string_view key, M T::*member) {
    init(key, member);
    schema_.kind = json_detail::kind_of<Inner>();
    schema_.fresh = [](void* m) -> void* {
      M& v = *static_cast<M*>(m);
      if constexpr (kOptional) {
        v.emplace();
        return &*v;
      } else {
        v = M{};
        return &v;
      }
    };
    if constexpr (json_detail::kind_of<Inner>() == JsonKind::record) {
      schema_.nested = &json_schema<Inner>;
    } else if constexpr (json_detail::kind_of<Inner>() == JsonKind::record_list) {
      schema_.nested = &json_schema<typename Inner::value_type>;
      schema_.append = [](void* list) -> void* {
        auto& v = *static_cast<Inner*>(list);
        v.emplace_back();
        return &v.back();
      };
    }
  }

  // A field whose value `reader` turns into the member; it sees every value, null included.
  template <class F>
  JsonField(std::string_view key, M T::*member, F reader) {
    init(key, member);
    schema_.kind = JsonKind::custom;
    schema_.custom = [reader = std::move(reader)](const nlohmann::json& value, void* m) -> Status {
      return reader(value, *static_cast<M*>(m));
    };
  }

  // A second key that stands for this field; meeting both keys is a duplicate.
  JsonField alias(std::string_view name) && {
    schema_.alias = std::string(name);
    return std::move(*this);
  }

  // An absent key, or a missing trailing element of the array form, gives `value`.
  JsonField or_default(M value = M{}) && {
    schema_.has_default = true;
    schema_.apply_default = [value = std::move(value)](void* m) { *static_cast<M*>(m) = value; };
    return std::move(*this);
  }

  // An unsigned 64-bit field whose errors name it "usize".
  JsonField as_usize() &&
    requires std::same_as<Inner, uint64_t>
  {
    schema_.kind = JsonKind::usize;
    return std::move(*this);
  }

  JsonFieldSchema release() && { return std::move(schema_); }

 private:
  void init(std::string_view key, M T::*member) {
    schema_.key = std::string(key);
    schema_.nullable = kOptional;
    schema_.member = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
    schema_.set_none = [](void* m) {
      if constexpr (kOptional) static_cast<M*>(m)->reset();
    };
  }

  JsonFieldSchema schema_;
};

template <class T, class M>
JsonField<T, M> json_field(std::string_view key, M T::*member) {
  return JsonField<T, M>(key, member);
}

// `reader` is called as Status(const nlohmann::json& value, M& member), e.g. to take
// "null or a nested record"; an absent key is handled like any other field of type M.
template <class T, class M, class F>
JsonField<T, M> json_custom_field(std::string_view key, M T::*member, F reader) {
  return JsonField<T, M>(key, member, std::move(reader));
}

// The description of a record: its name and its fields in order (the order of the array form
// and of missing-field reports).
template <class T, class... Ms>
JsonRecordSchema json_record(std::string_view name, JsonField<T, Ms>... fields) {
  JsonRecordSchema schema;
  schema.name = std::string(name);
  (schema.fields.push_back(std::move(fields).release()), ...);
  return schema;
}

// Reads a record from text (a reply body, a file): exactly one JSON value with only whitespace
// around it; errors end with " at line L column C".
template <class T>
Result<T> from_json_text(std::string_view text) {
  T out{};
  Status status = json_detail::read_text(json_schema<T>(), text, &out);
  if (!status.ok()) return std::move(status).error();
  return out;
}

// Reads a record from a parsed value (command arguments); object members are met in key order.
template <class T>
Result<T> from_json_value(const nlohmann::json& value) {
  T out{};
  Status status = json_detail::read_value(json_schema<T>(), value, &out);
  if (!status.ok()) return std::move(status).error();
  return out;
}

// How deeply containers may nest in JSON read from outside. Every reader refuses deeper input
// with "nesting deeper than 512 levels at line L column C", at the bracket that goes too deep.
inline constexpr size_t kJsonNestingLimit = 512;

// Parses any JSON value from text under the same rules and error texts as the record reader.
Result<nlohmann::json> parse_json_text(std::string_view text);

// Checks only the nesting of a text before another parser reads it: brackets inside strings do
// not count, and text that is not JSON passes when it does not nest too deeply.
Status check_json_nesting(std::string_view text);

// Parses text by nlohmann's own grammar (a byte-order mark is skipped, numbers and duplicate keys
// are read its way), for readers that must accept what it accepts, with the nesting limit above.
// Text that is not JSON fails with "invalid JSON at line L column C".
Result<nlohmann::json> parse_json_lenient(std::string_view text);

// "invalid type: <what was found>, expected <expected>" for a held value; for custom readers.
Error json_invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace velmora
