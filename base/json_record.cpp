// The record reader behind json_record.h: one SAX pass over text (nlohmann's parser) or one walk
// over a held value, both driven by a record's description. Text errors carry the line and
// column where reading stopped.
#include "base/json_record.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>

#include "base/ascii.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace velmora {
namespace json_detail {
namespace {

using nlohmann::json;

// Fills records, or a plain JSON value, from JSON text or from an already parsed value, as a
// schema of fields directs. For text, TextReader's SAX callbacks keep a stack of frames; a value
// headed for a record or list gets a Slot from the top frame, is stored there and then lets that
// frame move on. Held values take the recursive pair read_held and read_held_record, which share
// slots, scalar storing and the rules for absent fields with the text path. A failure can leave
// the target partly filled, so its contents count only after an ok status.
std::string nesting_message() { return "nesting deeper than " + std::to_string(kJsonNestingLimit) + " levels"; }

// "<message> at line L column C", the column counted in bytes from 1 and pointing at text[index - 1].
Error error_at(std::string_view text, const std::string& message, size_t index) {
  index = std::min(index, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(message + " at line " + std::to_string(line) + " column " + std::to_string(index - line_start));
}

// These are the four whitespace characters of JSON. The rescans below step over the same bytes as
// the lexer, so widening this set would shift the token boundaries they compute.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return is_ascii_digit(c); }

// Lower-case digits without padding or prefix, built from the lowest nibble up. The do-while makes
// 0 come out as "0" rather than as an empty text.
std::string hex(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v);
  return out;
}

// Characters shown as \u{..} in a quoted text: controls and invisible format characters.
bool shown_escaped(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// A text in double quotes with its special characters escaped, as error messages show it.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    auto decoded = decode_utf8_at(s, i);
    if (!decoded) {
      // A byte that starts no well-formed sequence is shown as U+FFFD. Stepping on by one byte
      // guarantees progress and lets the next byte be decoded afresh.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (shown_escaped(decoded->code_point)) {
      out += "\\u{" + hex(decoded->code_point) + "}";
    } else {
      out.append(s.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  out += '"';
  return out;
}

// JSON has no text for NaN or the infinities, so they are named here. They can come only from a
// held value, because the text reader refuses numbers that are not finite.
std::string float_for_message(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return json_float_text(v);
}

// A scalar as met in text or in a held value. Negative integers are signed_int, all others
// unsigned_int.
struct Scalar {
  enum class Type { null, boolean, unsigned_int, signed_int, floating, string };
  Type type = Type::null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;

  static Scalar null_value() { return {}; }
  static Scalar boolean(bool v) { Scalar x; x.type = Type::boolean; x.b = v; return x; }
  static Scalar unsigned_int(uint64_t v) { Scalar x; x.type = Type::unsigned_int; x.u = v; return x; }
  // Keeps the rule that signed_int means negative: 5 becomes unsigned_int with u = 5, while -5
  // stays signed_int with i = -5. store_number picks its range checks by that type alone, so a
  // positive signed_int would skip the upper bound.
  static Scalar integer(int64_t v) {
    if (v >= 0) return unsigned_int(static_cast<uint64_t>(v));
    Scalar x; x.type = Type::signed_int; x.i = v; return x;
  }
  static Scalar floating(double v) { Scalar x; x.type = Type::floating; x.f = v; return x; }
  static Scalar string(std::string v) { Scalar x; x.type = Type::string; x.s = std::move(v); return x; }

  bool is_number() const { return type == Type::unsigned_int || type == Type::signed_int || type == Type::floating; }

  // The "found" half of an error message: the kind of value, then the value itself in backquotes
  // or, for a string, in escaped double quotes, as in "integer `70000`".
  std::string found() const {
    switch (type) {
      case Type::null: return "null";
      case Type::boolean: return std::string("boolean `") + (b ? "true" : "false") + "`";
      case Type::unsigned_int: return "integer `" + std::to_string(u) + "`";
      case Type::signed_int: return "integer `" + std::to_string(i) + "`";
      case Type::floating: return "floating point `" + float_for_message(f) + "`";
      case Type::string: return "string " + quoted_for_message(s);
    }
    return "null";
  }

  // Callable only on an rvalue because a string is moved out, leaving the scalar spent. Integers
  // keep their signedness, so a non-negative one becomes an unsigned JSON number.
  json to_json() && {
    switch (type) {
      case Type::null: return nullptr;
      case Type::boolean: return b;
      case Type::unsigned_int: return u;
      case Type::signed_int: return i;
      case Type::floating: return f;
      case Type::string: return std::move(s);
    }
    return nullptr;
  }
};

// Arrays, objects and binary values also land in the default branch and would pass for null, so
// callers have to rule them out first, as found_held and read_held do.
Scalar scalar_of(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return Scalar::boolean(v.get<bool>());
    case json::value_t::number_unsigned: return Scalar::unsigned_int(v.get<uint64_t>());
    case json::value_t::number_integer: return Scalar::integer(v.get<int64_t>());
    case json::value_t::number_float: return Scalar::floating(v.get<double>());
    case json::value_t::string: return Scalar::string(v.get_ref<const std::string&>());
    default: return Scalar::null_value();
  }
}

std::string found_held(const json& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  if (v.is_binary()) return "byte array";
  return scalar_of(v).found();
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string record_expectation(const JsonRecordSchema& r) { return "struct " + r.name; }

// The expectation for a record written as an array, where the element count matters: "struct R
// with 1 element" or "struct R with 3 elements".
std::string array_expectation(const JsonRecordSchema& r) {
  const size_t n = r.fields.size();
  return "struct " + r.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The right-hand side of "expected ..." for each kind. The record matters only for
// JsonKind::record, so number and list callers may pass null.
std::string expected_text(JsonKind kind, const JsonRecordSchema* record) {
  switch (kind) {
    case JsonKind::text: return "a string";
    case JsonKind::boolean: return "a boolean";
    case JsonKind::u16: return "u16";
    case JsonKind::u32: return "u32";
    case JsonKind::u64: return "u64";
    case JsonKind::usize: return "usize";
    case JsonKind::i32: return "i32";
    case JsonKind::i64: return "i64";
    case JsonKind::f64: return "f64";
    case JsonKind::text_list:
    case JsonKind::record_list: return "a sequence";
    case JsonKind::record: return record ? record_expectation(*record) : "a struct";
    case JsonKind::any:
    case JsonKind::custom: return "any valid JSON value";
  }
  return "a value";
}

// Where a value goes: a field of a record, the root, or an element of a list.
struct Slot {
  JsonKind kind = JsonKind::any;
  bool nullable = false;
  const JsonRecordSchema* record = nullptr;  // record and record_list
  const JsonFieldSchema* field = nullptr;    // none for the root and list elements
  void* storage = nullptr;                   // the member, or the value itself when no field
};

Slot field_slot(const JsonFieldSchema& f, void* record) {
  Slot s;
  s.kind = f.kind;
  s.nullable = f.nullable;
  // The nested schema is fetched through a function only when a slot is made. Fields without a
  // nested record leave the pointer null.
  s.record = f.nested ? &f.nested() : nullptr;
  s.field = &f;
  s.storage = f.member(record);
  return s;
}

// A freshly reset value in the slot (emplaced when the member is optional).
void* fresh(const Slot& s) { return s.field ? s.field->fresh(s.storage) : s.storage; }

// Returns the index of the first field whose key or alias matches, or -1. Key and alias give the
// same index, so an input that uses both counts as a duplicate of one field. An empty alias means
// none and does not match an empty key.
int find_field(const JsonRecordSchema& r, std::string_view key) {
  for (size_t i = 0; i < r.fields.size(); ++i) {
    const JsonFieldSchema& f = r.fields[i];
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

using Failure = std::optional<std::string>;

// Stores a number into an integer or floating-point slot after checking kind and range.
Failure store_number(JsonKind kind, const Scalar& v, void* target) {
  const std::string expected = expected_text(kind, nullptr);
  if (!v.is_number()) return invalid_type(v.found(), expected);
  // A floating-point slot also takes integers; those beyond 2^53 may be rounded to the nearest
  // double.
  if (kind == JsonKind::f64) {
    double d = v.type == Scalar::Type::floating ? v.f
               : v.type == Scalar::Type::unsigned_int ? static_cast<double>(v.u)
                                                       : static_cast<double>(v.i);
    *static_cast<double*>(target) = d;
    return {};
  }
  // Integer slots refuse every floating-point number, even one with a whole value such as 1.0.
  if (v.type == Scalar::Type::floating) return invalid_type(v.found(), expected);
  const bool negative = v.type == Scalar::Type::signed_int;
  // A negative scalar leaves u at 0, so the sign has to be tested as well: without it, -5 would
  // pass as 0.
  auto unsigned_in = [&](uint64_t max) { return !negative && v.u <= max; };
  // Only one bound can be broken on each side of zero. Comparing u as unsigned keeps a value above
  // INT64_MAX from turning negative in a cast and slipping through.
  auto signed_in = [&](int64_t min, int64_t max) {
    return negative ? v.i >= min : v.u <= static_cast<uint64_t>(max);
  };
  switch (kind) {
    case JsonKind::u16:
      if (!unsigned_in(UINT16_MAX)) return invalid_value(v.found(), expected);
      *static_cast<uint16_t*>(target) = static_cast<uint16_t>(v.u);
      return {};
    case JsonKind::u32:
      if (!unsigned_in(UINT32_MAX)) return invalid_value(v.found(), expected);
      *static_cast<uint32_t*>(target) = static_cast<uint32_t>(v.u);
      return {};
    case JsonKind::u64:
    case JsonKind::usize:
      // The bound can't be exceeded by a uint64_t, so this test refuses negative numbers only.
      if (!unsigned_in(UINT64_MAX)) return invalid_value(v.found(), expected);
      *static_cast<uint64_t*>(target) = v.u;
      return {};
    case JsonKind::i32:
      if (!signed_in(INT32_MIN, INT32_MAX)) return invalid_value(v.found(), expected);
      *static_cast<int32_t*>(target) = static_cast<int32_t>(negative ? v.i : static_cast<int64_t>(v.u));
      return {};
    case JsonKind::i64:
      if (!signed_in(INT64_MIN, INT64_MAX)) return invalid_value(v.found(), expected);
      *static_cast<int64_t*>(target) = negative ? v.i : static_cast<int64_t>(v.u);
      return {};
    default:
      return invalid_type(v.found(), expected);
  }
}

// Stores a scalar value into a slot, or says why the slot does not take it.
Failure store_scalar(const Slot& s, Scalar&& v) {
  // Custom fields come before the null check, so their function sees null too and decides itself
  // what it means. It receives the raw member address, not one prepared by fresh().
  if (s.kind == JsonKind::custom) {
    Status status = s.field->custom(std::move(v).to_json(), s.storage);
    if (!status.ok()) return status.error().full();
    return {};
  }
  if (v.type == Scalar::Type::null && s.nullable) {
    s.field->set_none(s.storage);
    return {};
  }
  switch (s.kind) {
    case JsonKind::text:
      // The type is checked before fresh() runs, so a value of the wrong type leaves the member as
      // it was.
      if (v.type != Scalar::Type::string) return invalid_type(v.found(), "a string");
      *static_cast<std::string*>(fresh(s)) = std::move(v.s);
      return {};
    case JsonKind::boolean:
      if (v.type != Scalar::Type::boolean) return invalid_type(v.found(), "a boolean");
      *static_cast<bool*>(fresh(s)) = v.b;
      return {};
    case JsonKind::u16:
    case JsonKind::u32:
    case JsonKind::u64:
    case JsonKind::usize:
    case JsonKind::i32:
    case JsonKind::i64:
    case JsonKind::f64:
      // Tested here as well as in store_number because fresh() in the next line already resets the
      // member. A number that is merely out of range therefore leaves it reset, not with its
      // earlier value.
      if (!v.is_number()) return invalid_type(v.found(), expected_text(s.kind, nullptr));
      return store_number(s.kind, v, fresh(s));
    case JsonKind::any:
      *static_cast<json*>(fresh(s)) = std::move(v).to_json();
      return {};
    // Only the record and list kinds get here, and a scalar cannot fill them. A null lands here
    // too when the field is not nullable.
    default:
      return invalid_type(v.found(), expected_text(s.kind, s.record));
  }
}

// Fills the fields an object did not name: defaults, none, or the first missing required one.
Failure finish_fields(const JsonRecordSchema& r, void* target, const std::vector<bool>& seen) {
  for (size_t i = 0; i < r.fields.size(); ++i) {
    if (seen[i]) continue;
    const JsonFieldSchema& f = r.fields[i];
    void* member = f.member(target);
    if (f.has_default) {
      f.apply_default(member);
    } else if (f.nullable) {
      f.set_none(member);
    } else {
      return "missing field `" + f.key + "`";
    }
  }
  return {};
}

// ---- Reading a held value ----

Failure read_held(const Slot& s, const json& v);

Failure read_held_record(const JsonRecordSchema& r, void* target, const json& v) {
  if (v.is_object()) {
    std::vector<bool> seen(r.fields.size());
    for (const auto& [key, value] : v.items()) {  // held objects iterate in ascending key order
      int idx = find_field(r, key);
      // Unknown keys are ignored together with their values, whatever those hold.
      if (idx < 0) continue;
      // A held object cannot hold the same key twice, so this catches a key given next to its own
      // alias.
      if (seen[idx]) return "duplicate field `" + r.fields[idx].key + "`";
      seen[idx] = true;
      if (Failure f = read_held(field_slot(r.fields[idx], target), value)) return f;
    }
    return finish_fields(r, target, seen);
  }
  // A record may also be written as an array, with its fields in schema order. Missing elements at
  // the end are accepted only for fields with a default; being nullable is not enough here.
  if (v.is_array()) {
    const size_t n = r.fields.size();
    for (size_t i = 0; i < n; ++i) {
      const JsonFieldSchema& f = r.fields[i];
      if (i < v.size()) {
        if (Failure e = read_held(field_slot(f, target), v[i])) return e;
      } else if (f.has_default) {
        f.apply_default(f.member(target));
      } else {
        return invalid_length(i, array_expectation(r));
      }
    }
    // Surplus elements are noticed only after all fields have been read, so a bad value in an
    // earlier element is reported first.
    if (v.size() > n) return invalid_length(v.size(), "fewer elements in array");
    return {};
  }
  return invalid_type(found_held(v), record_expectation(r));
}

// Counterpart of store_scalar for a whole held value, recursing through read_held_record for
// nested records. As there, custom fields come first and see null themselves.
Failure read_held(const Slot& s, const json& v) {
  if (s.kind == JsonKind::custom) {
    Status status = s.field->custom(v, s.storage);
    if (!status.ok()) return status.error().full();
    return {};
  }
  if (v.is_null() && s.nullable) {
    s.field->set_none(s.storage);
    return {};
  }
  switch (s.kind) {
    case JsonKind::any:
      *static_cast<json*>(fresh(s)) = v;
      return {};
    case JsonKind::record:
      // read_held_record would refuse the value as well, but only after fresh() had reset the
      // member.
      if (!v.is_object() && !v.is_array()) return invalid_type(found_held(v), record_expectation(*s.record));
      return read_held_record(*s.record, fresh(s), v);
    case JsonKind::text_list: {
      if (!v.is_array()) return invalid_type(found_held(v), "a sequence");
      auto& list = *static_cast<std::vector<std::string>*>(fresh(s));
      for (const json& e : v) {
        if (!e.is_string()) return invalid_type(found_held(e), "a string");
        list.push_back(e.get<std::string>());
      }
      return {};
    }
    case JsonKind::record_list: {
      if (!v.is_array()) return invalid_type(found_held(v), "a sequence");
      void* list = fresh(s);
      for (const json& e : v) {
        // Each element is filled completely before the next one is appended, so the address that
        // append() returned is no longer in use when the list may grow.
        if (Failure f = read_held_record(*s.record, s.field->append(list), e)) return f;
      }
      return {};
    }
    default:
      // Containers and binary values have no scalar form and scalar_of would report them as null,
      // so they are refused under their own names first.
      if (v.is_structured() || v.is_binary()) return invalid_type(found_held(v), expected_text(s.kind, s.record));
      return store_scalar(s, scalar_of(v));
  }
}

// ---- Reading text ----

// Hands bytes to nlohmann's lexer and leaves in *cursor how far it has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to one cursor shared by every copy of the iterator. The library takes its iterators by
  // value, so a position kept inside the iterator would be lost to the reader.
  const char** cursor = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions only, which is what the library needs to notice the end of the input.
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

// What an open container is being read into. The two record types are the object form and the
// positional array form, `any` builds a JSON tree, and `skip` discards what belongs to an unknown
// key.
enum class FrameType { record_object, record_array, text_list, record_list, any, skip };

// One entry of the reader's stack; the member notes say which frame types use what. A single skip
// frame stands for a whole discarded subtree, so there can be fewer frames than open containers.
struct Frame {
  FrameType type = FrameType::skip;
  const JsonRecordSchema* record = nullptr;  // record frames and record_list
  void* target = nullptr;                    // the record, the list, or the JSON container
  const JsonFieldSchema* field = nullptr;    // record_list: the list's field; custom: the field
  std::vector<bool> seen;                    // record_object
  int pending = -1;                          // record_object: field awaiting its value, or kSkipValue
  size_t position = 0;                       // record_array: next field
  bool object = false;                       // any: the container is an object
  std::string key;                           // any object: member awaiting its value
  size_t depth = 0;                          // skip: containers still open
  // On the heap so that `target` stays valid when the frame is moved into the stack or the stack
  // grows. Only the outermost frame of a custom value owns it; frames nested inside leave it null.
  std::unique_ptr<json> custom_value;        // custom field: the value being collected
  void* custom_member = nullptr;
};

// This and kSkipValue are both negative, so next_slot() tells either from a field index with one
// `< 0` test.
constexpr int kNoPending = -1;
constexpr int kNumberOverflowId = 406;  // nlohmann's out_of_range.406: a number too large for a double
constexpr int kSkipValue = -2;

// Used for a single run. The callbacks return false both to report a failure and to stop after a
// complete root value; run() tells the two apart by failure_ and done_. last_, last_end_ and
// containers_ are kept up to date even inside skipped values, because number bounds and syntax
// errors are worked out from them.
class TextReader {
 public:
  TextReader(std::string_view text, Slot root) : text_(text), root_(root) {}

  Status run() {
    const size_t len = text_.size();
    // A byte-order mark is not JSON whitespace; nlohmann would skip it silently.
    if (len > 0 && static_cast<unsigned char>(text_[0]) == 0xEF) return error("expected value", 1);
    // Has to be set before parsing, because the iterator writes the cursor only when it advances.
    cursor_ = text_.data();
    CountingIterator first{text_.data(), &cursor_};
    CountingIterator last{text_.data() + len, &cursor_};
    try {
      // Non-strict parsing leaves the bytes after the root value to the check below, which words
      // the failure itself and gives its position.
      json::sax_parse(first, last, this, json::input_format_t::json, /*strict=*/false);
    } catch (const std::exception& e) {
      // An exception without a recorded failure has no known position, so its text is returned
      // alone. When a callback had already failed, that failure is reported instead.
      if (!failure_) return Error(e.what());
    }
    if (failure_) return error(failure_->first, failure_->second);
    if (!done_) return error("EOF while parsing a value", len);
    // Starts from the end of the root value and not from the cursor, because after a number the
    // lexer has read one byte further. For "{} x" the value ends at 2, j is 3, and the error
    // points at column 4.
    size_t j = skip_ws(done_end_);
    if (j < len) return error("trailing characters", peek(j));
    return ok_status();
  }

  // SAX callbacks.
  bool null() { return scalar(Scalar::null_value(), pulled()); }
  bool boolean(bool v) { return scalar(Scalar::boolean(v), pulled()); }
  bool number_integer(int64_t v) {
    auto [start, end] = number_bounds();
    // "-0" is a floating-point zero, not the integer 0.
    if (v == 0 && end - start == 2 && text_[start] == '-') return number(Scalar::floating(-0.0), end);
    return number(Scalar::integer(v), end);
  }
  bool number_unsigned(uint64_t v) { return number(Scalar::unsigned_int(v), number_bounds().second); }
  bool number_float(double v, const std::string&) {
    size_t end = number_bounds().second;
    if (!std::isfinite(v)) return fail("number out of range", end);
    return number(Scalar::floating(v), end);
  }
  bool string(std::string& v) { return scalar(Scalar::string(std::move(v)), pulled()); }
  bool binary(json::binary_t&) { return fail("expected value", pulled()); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Recorded before any early return, so that a syntax error after a skipped key is still
    // described correctly.
    last_ = Last::key;
    last_end_ = pulled();
    Frame& f = frames_.back();
    if (f.type == FrameType::skip) return true;
    if (f.type == FrameType::any) {
      f.key = std::move(k);
      return true;
    }
    int idx = find_field(*f.record, k);
    if (idx < 0) {
      // The value of an unknown key still has to be read through; this mark makes next_slot()
      // offer no slot for it.
      f.pending = kSkipValue;
      return true;
    }
    // In {"a":1,"a":2} the second key ends at offset 10, so the failure reads column 10, its
    // closing quote. Whitespace before the colon moves the position on.
    if (f.seen[idx]) return fail("duplicate field `" + f.record->fields[idx].key + "`", skip_ws(pulled()));
    f.seen[idx] = true;
    f.pending = idx;
    return true;
  }
  // The library's error id and where its lexer stopped decide the text; its English message is
  // never read, so a library update cannot change what callers see.
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& ex) {
    if (ex.id == kNumberOverflowId) return fail("number out of range", number_bounds().second);  // to infinity
    auto [message, index] = syntax_error();
    return fail(std::move(message), index);
  }

 private:
  enum class Last { nothing, object_start, array_start, key, value };

  // How many bytes the lexer has taken. This is the exact end of a string, literal or bracket, but
  // one too many after a number that is followed by another byte.
  size_t pulled() const { return static_cast<size_t>(cursor_ - text_.data()); }
  // Turns a zero-based offset into the index with which error_at() points at that byte, without
  // passing the end of the text.
  size_t peek(size_t at) const { return std::min(text_.size(), at + 1); }
  size_t skip_ws(size_t at) const {
    while (at < text_.size() && is_ws(text_[at])) ++at;
    return at;
  }

  // Keeps only the first failure, and returns false so that a callback can pass the result
  // straight on and stop the parser.
  bool fail(std::string message, size_t index) {
    if (!failure_) failure_.emplace(std::move(message), index);
    return false;
  }

  Error error(const std::string& message, size_t index) const { return error_at(text_, message, index); }

  // Start and end of the number token just read; the lexer has already looked one byte past it.
  std::pair<size_t, size_t> number_bounds() const {
    const size_t len = text_.size();
    size_t i = last_end_;
    while (i < len && (is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    const size_t start = i;
    if (i < len && text_[i] == '-') ++i;
    // A leading zero ends the integer part at once. For "01" the end is therefore 1, and number()
    // finds the digit that must not follow it.
    if (i < len && text_[i] == '0') {
      ++i;
    } else {
      while (i < len && is_digit(text_[i])) ++i;
    }
    if (i < len && text_[i] == '.') {
      ++i;
      while (i < len && is_digit(text_[i])) ++i;
    }
    if (i < len && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < len && (text_[i] == '+' || text_[i] == '-')) ++i;
      while (i < len && is_digit(text_[i])) ++i;
    }
    return {start, i};
  }

  bool number(Scalar&& v, size_t end) {
    // A digit right after a number can only follow a leading zero ("01").
    if (end < text_.size() && is_digit(text_[end])) return fail("invalid number", peek(end));
    return scalar(std::move(v), end);
  }

  // The slot the next value fills; none when the value belongs to an unknown key.
  std::optional<Slot> next_slot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::record_object:
        if (f.pending < 0) return std::nullopt;
        return field_slot(f.record->fields[static_cast<size_t>(f.pending)], f.target);
      case FrameType::record_array:
        // The position is in range here because value_done() lets nothing but "]" follow once the
        // last field is filled, and open() does the same for a record without fields.
        return field_slot(f.record->fields[f.position++], f.target);
      case FrameType::text_list: {
        auto& list = *static_cast<std::vector<std::string>*>(f.target);
        Slot s;
        s.kind = JsonKind::text;
        s.storage = &list.emplace_back();
        return s;
      }
      case FrameType::record_list: {
        Slot s;
        s.kind = JsonKind::record;
        s.record = f.record;
        s.storage = f.field->append(f.target);
        return s;
      }
      default:
        return std::nullopt;
    }
  }

  // A whole value has been read into the slot that the top frame offered.
  bool value_done(size_t end) {
    if (frames_.empty()) {
      done_ = true;
      done_end_ = end;
      // False without a recorded failure is the sign of success at the root.
      return false;  // stop: what follows is checked by run()
    }
    Frame& f = frames_.back();
    if (f.type == FrameType::record_object) {
      f.pending = kNoPending;
    } else if (f.type == FrameType::record_array && f.position == f.record->fields.size()) {
      return check_array_end(end);
    }
    return true;
  }

  // After the last field of the array form only "]" may follow.
  bool check_array_end(size_t from) {
    const size_t len = text_.size();
    size_t j = skip_ws(from);
    if (j >= len) return fail("EOF while parsing a list", len);
    if (text_[j] == ']') return true;
    if (text_[j] == ',') {
      size_t k = skip_ws(j + 1);
      if (k < len && text_[k] == ']') return fail("trailing comma", peek(k));
      return fail("trailing characters", peek(k));
    }
    return fail("trailing characters", peek(j));
  }

  // Returns the address of the stored value so that open() can build a child in place. That
  // address holds while the child is open, since its parent receives nothing more until the child
  // closes. A repeated key overwrites the earlier value.
  json* add_to_any(Frame& f, json&& v) {
    json& container = *static_cast<json*>(f.target);
    if (f.object) {
      json& member = container[f.key];
      member = std::move(v);
      return &member;
    }
    container.push_back(std::move(v));
    return &container.back();
  }

  bool scalar(Scalar&& v, size_t end) {
    last_ = Last::value;
    last_end_ = end;
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      // Scalars inside a skipped container change nothing but the token position; only the closing
      // bracket of the outermost one completes the value.
      if (f.type == FrameType::skip) return true;
      if (f.type == FrameType::any) {
        add_to_any(f, std::move(v).to_json());
        return true;
      }
    }
    std::optional<Slot> slot = next_slot();
    if (slot) {
      if (Failure e = store_scalar(*slot, std::move(v))) return fail(std::move(*e), end);
    }
    return value_done(end);
  }

  bool open(bool object) {
    const size_t at = pulled() - 1;  // the "{" or "["
    // Pushed before the limit is tested, so kJsonNestingLimit containers may be open at once and
    // the next one fails. Skipped containers count as well.
    containers_.push_back(object ? 'o' : 'a');
    last_ = object ? Last::object_start : Last::array_start;
    last_end_ = pulled();
    if (containers_.size() > kJsonNestingLimit) return fail(nesting_message(), peek(at));

    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.type == FrameType::skip) {
        // Containers inside a skipped value are only counted, not given frames of their own.
        ++f.depth;
        return true;
      }
      if (f.type == FrameType::any) {
        // The child is attached to its parent empty and then filled in place, so nothing has to be
        // copied over when it closes.
        json* child = add_to_any(f, object ? json::object() : json::array());
        Frame frame;
        frame.type = FrameType::any;
        frame.target = child;
        frame.object = object;
        frames_.push_back(std::move(frame));
        return true;
      }
    }

    std::optional<Slot> slot = next_slot();
    Frame frame;
    if (!slot) {
      frame.type = FrameType::skip;
      frame.depth = 1;
      frames_.push_back(std::move(frame));
      return true;
    }
    const Slot& s = *slot;
    switch (s.kind) {
      case JsonKind::any: {
        json* target = static_cast<json*>(fresh(s));
        *target = object ? json::object() : json::array();
        frame.type = FrameType::any;
        frame.target = target;
        frame.object = object;
        frames_.push_back(std::move(frame));
        return true;
      }
      case JsonKind::custom:
        frame.type = FrameType::any;
        // A custom field receives its value whole, so the container is first collected as a JSON
        // tree and handed over in close().
        frame.custom_value = std::make_unique<json>(object ? json::object() : json::array());
        frame.target = frame.custom_value.get();
        frame.object = object;
        frame.field = s.field;
        frame.custom_member = s.storage;
        frames_.push_back(std::move(frame));
        return true;
      case JsonKind::record: {
        frame.record = s.record;
        frame.target = fresh(s);
        if (object) {
          frame.type = FrameType::record_object;
          frame.seen.assign(s.record->fields.size(), false);
          frames_.push_back(std::move(frame));
          return true;
        }
        frame.type = FrameType::record_array;
        const bool no_fields = s.record->fields.empty();
        frames_.push_back(std::move(frame));
        // With no fields, no element would ever bring value_done() to look for the closing
        // bracket, so it is checked right away.
        return no_fields ? check_array_end(pulled()) : true;
      }
      case JsonKind::text_list:
        // An object cannot fill a list; leaving the switch leads to the "invalid type: map"
        // failure at the end.
        if (object) break;
        frame.type = FrameType::text_list;
        frame.target = fresh(s);
        frames_.push_back(std::move(frame));
        return true;
      case JsonKind::record_list:
        if (object) break;
        frame.type = FrameType::record_list;
        frame.record = s.record;
        frame.field = s.field;
        frame.target = fresh(s);
        frames_.push_back(std::move(frame));
        return true;
      default:
        break;
    }
    // Uses the offset of the bracket itself, so the column is that of the byte before it: for
    // {"a":[1]} with a text field, `at` is 5 and the message names column 5.
    return fail(invalid_type(object ? "map" : "sequence", expected_text(s.kind, s.record)), at);
  }

  bool close() {
    const size_t end = pulled();
    containers_.pop_back();
    last_ = Last::value;
    last_end_ = end;
    Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::skip:
        // For an unknown key with the value [[1],2] the depth goes 1, 2, 1, 0, and only at 0 does
        // the value count as read.
        if (--f.depth > 0) return true;
        frames_.pop_back();
        return value_done(end);
      case FrameType::any: {
        // Everything still needed is taken out of the frame before pop_back() destroys it and
        // leaves `f` dangling.
        std::unique_ptr<json> custom_value = std::move(f.custom_value);
        const JsonFieldSchema* field = f.field;
        void* member = f.custom_member;
        frames_.pop_back();
        if (custom_value) {
          Status status = field->custom(*custom_value, member);
          if (!status.ok()) return fail(status.error().full(), end);
        }
        // A nested container was attached to its parent when it opened, so there is no slot to
        // complete.
        if (!frames_.empty() && frames_.back().type == FrameType::any) return true;  // inside a larger value
        return value_done(end);
      }
      case FrameType::record_object: {
        // Runs before the frame is popped because it reads the frame's schema, target and seen
        // flags. A missing field is reported at the closing brace.
        Failure e = finish_fields(*f.record, f.target, f.seen);
        frames_.pop_back();
        if (e) return fail(std::move(*e), end);
        return value_done(end);
      }
      case FrameType::record_array: {
        const JsonRecordSchema& r = *f.record;
        // The array ended early, so the remaining fields need defaults. For three fields without
        // any, [1] leaves position at 1 and fails with "invalid length 1, expected struct R with 3
        // elements" for a record named R.
        for (size_t i = f.position; i < r.fields.size(); ++i) {
          const JsonFieldSchema& field = r.fields[i];
          if (!field.has_default) return fail(invalid_length(i, array_expectation(r)), end);
          field.apply_default(field.member(f.target));
        }
        frames_.pop_back();
        return value_done(end);
      }
      case FrameType::text_list:
      case FrameType::record_list:
        frames_.pop_back();
        return value_done(end);
    }
    return true;
  }

  // Names a syntax error the way the rest of the reader words its failures, from what was
  // expected after the last complete token and what stands there instead.
  std::pair<std::string, size_t> syntax_error() const {
    const size_t len = text_.size();
    // Starts again at the last complete token, because the cursor may already be inside or past
    // the faulty one. In {"a" 1} the key ends at 4, j is 5, and the result is "expected `:`" at
    // column 6.
    const size_t j = skip_ws(last_end_);
    const char container = containers_.empty() ? 0 : containers_.back();
    switch (last_) {
      case Last::nothing:
        return value_error(j);
      case Last::object_start:
        if (j >= len) return {"EOF while parsing an object", len};
        // The expected character is there, so the structure is not at fault; breaking out leaves
        // the wording to token_error().
        if (text_[j] == '}') break;
        if (text_[j] != '"') return {"key must be a string", peek(j)};
        return token_error(j);
      case Last::key:
        if (j >= len) return {"EOF while parsing an object", len};
        if (text_[j] != ':') return {"expected `:`", peek(j)};
        return value_error(skip_ws(j + 1));
      case Last::array_start:
        if (j >= len) return {"EOF while parsing a list", len};
        if (text_[j] == ']') break;
        return value_error(j);
      case Last::value:
        if (container == 'o') {
          if (j >= len) return {"EOF while parsing an object", len};
          if (text_[j] == '}') break;
          if (text_[j] != ',') return {"expected `,` or `}`", peek(j)};
          const size_t k = skip_ws(j + 1);
          if (k >= len) return {"EOF while parsing a value", len};
          // In {"a":1,} the comma is at offset 6 and the brace at 7, so the failure names column
          // 8.
          if (text_[k] == '}') return {"trailing comma", peek(k)};
          if (text_[k] != '"') return {"key must be a string", peek(k)};
          return token_error(k);
        }
        if (container == 'a') {
          if (j >= len) return {"EOF while parsing a list", len};
          if (text_[j] == ']') break;
          if (text_[j] != ',') return {"expected `,` or `]`", peek(j)};
          const size_t k = skip_ws(j + 1);
          if (k < len && text_[k] == ']') return {"trailing comma", peek(k)};
          return value_error(k);
        }
        break;
    }
    return token_error(j);
  }

  // Judges the place where a value should start at offset j. Strings and numbers go on to
  // token_error(), since their first byte is right and the fault lies further in.
  std::pair<std::string, size_t> value_error(size_t j) const {
    const size_t len = text_.size();
    if (j >= len) return {"EOF while parsing a value", len};
    const char c = text_[j];
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Compares letter by letter to find where a literal breaks off: "nul" at the end of the text
      // is an early end, while "trux" fails at its fourth byte with "expected ident".
      for (size_t i = 1; i < word.size(); ++i) {
        if (j + i >= len) return {"EOF while parsing a value", len};
        if (text_[j + i] != word[i]) return {"expected ident", j + i + 1};
      }
      return token_error(j);
    }
    if (c == '"' || c == '-' || is_digit(c)) return token_error(j);
    return {"expected value", peek(j)};
  }

  // A token that the lexer could not finish, judged from its bytes: a string is scanned the way
  // the lexer reads it, up to its first fault; a number can only have ended too early or wrongly.
  std::pair<std::string, size_t> token_error(size_t j) const {
    const size_t len = text_.size();
    const size_t at = std::min(pulled(), len);
    // The lexer ran into the end of the input rather than into a wrong byte.
    auto ran_out = [&](std::string_view continuing) {
      // Having read everything is not enough, since the wrong byte may itself be the last one.
      // "1." could have gone on and counts as an early end; in "-x" the x continues no number, so
      // it is an invalid number.
      return pulled() >= len && len > 0 && continuing.find(text_[len - 1]) != std::string_view::npos;
    };
    if (j < len && (text_[j] == '-' || is_digit(text_[j]))) {
      if (ran_out("0123456789+-.eE")) return {"EOF while parsing a value", len};
      return {"invalid number", at};
    }
    if (j >= len || text_[j] != '"') return {"expected value", peek(j)};
    // Reads exactly four hex digits from the given offset; the end of the text counts as a bad
    // digit. `value` is complete only when it returns true.
    auto hex4 = [&](size_t from, uint32_t& value) {
      value = 0;
      for (size_t k = from; k < from + 4; ++k) {
        const int digit = k < len ? hex_digit_value(text_[k]) : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<uint32_t>(digit);
      }
      return true;
    };
    auto bad_hex = [&]() -> std::pair<std::string, size_t> {
      if (ran_out("u0123456789abcdefABCDEF")) return {"EOF while parsing a string", len};
      return {"invalid escape", at};
    };
    bool closed = false;
    for (size_t i = j + 1; i < len && !closed;) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        closed = true;  // the string itself was whole
        continue;
      }
      if (c < 0x20) return {"control character (\\u0000-\\u001F) found while parsing a string", at};
      if (c >= 0x80) {
        auto decoded = decode_utf8_at(text_, i);
        // The cursor stands at the bad byte, but the failure is placed by the rest of the string,
        // so a separate scan takes over.
        if (!decoded) return after_ill_formed_string();
        i += decoded->length;
        continue;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= len) return {"invalid escape", at};
      const char escape = text_[i + 1];
      if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
        i += 2;
        continue;
      }
      if (escape != 'u') return {"invalid escape", at};
      uint32_t unit = 0;
      if (!hex4(i + 2, unit)) return bad_hex();
      i += 6;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return {"lone leading surrogate in hex escape", at};
      if (unit < 0xD800 || unit > 0xDBFF) continue;
      if (i + 1 >= len || text_[i] != '\\' || text_[i + 1] != 'u') return {"lone leading surrogate in hex escape", at};
      uint32_t low = 0;
      if (!hex4(i + 2, low)) return bad_hex();
      if (low < 0xDC00 || low > 0xDFFF) return {"lone leading surrogate in hex escape", at};
      i += 6;
    }
    if (!closed) return {"EOF while parsing a string", len};
    return {"expected value", peek(j)};
  }

  // A string with bytes that are not UTF-8 is judged as a whole: the failure points just past
  // its closing quote, unless the string has no end or holds a control character first.
  std::pair<std::string, size_t> after_ill_formed_string() const {
    const size_t len = text_.size();
    size_t i = last_end_;
    while (i < len && text_[i] != '"') ++i;  // whitespace, "," or ":" before the opening quote
    // Starts just after the opening quote. A backslash skips the byte behind it, so an escaped
    // quote does not end the string, and escapes are not checked any further here.
    for (++i; i < len; ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') return {"invalid unicode code point", i + 1};
      if (c == '\\') {
        ++i;
      } else if (c < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", i + 1};
      }
    }
    return {"EOF while parsing a string", len};
  }

  std::string_view text_;
  // Written by the CountingIterator copies that the library holds, not by this class once parsing
  // has begun.
  const char* cursor_ = nullptr;
  Slot root_;
  std::vector<Frame> frames_;
  // Tells syntax_error() whether "}" or "]" could close the current container, which the frames
  // cannot do inside a skipped value.
  std::vector<char> containers_;  // 'o' or 'a' for every open container, skipped ones included
  Last last_ = Last::nothing;
  size_t last_end_ = 0;           // offset just after the last complete token
  bool done_ = false;
  size_t done_end_ = 0;
  // Message and byte index. Line and column are worked out once in run(), since finding them means
  // scanning the text from its start.
  std::optional<std::pair<std::string, size_t>> failure_;
};

}  // namespace

Status read_text(const JsonRecordSchema& schema, std::string_view text, void* out) {
  // The root has no field, so it is not nullable and fresh() hands back `out` as it is: a
  // top-level null fails with "invalid type: null, expected struct ...", and the record is not
  // reset beforehand.
  Slot root;
  root.kind = JsonKind::record;
  root.record = &schema;
  root.storage = out;
  return TextReader(text, root).run();
}

Status read_value(const JsonRecordSchema& schema, const nlohmann::json& value, void* out) {
  // Exceptions from the JSON library or from a field's functions become an ordinary Error. Held
  // values have no text, so no failure on this path carries a position.
  try {
    if (Failure e = read_held_record(schema, out, value)) return Error(std::move(*e));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return ok_status();
}

}  // namespace json_detail

Result<nlohmann::json> parse_json_text(std::string_view text) {
  nlohmann::json out;
  json_detail::Slot root;
  // With kind `any` the whole tree is built in `out` by the same reader, so nesting limit,
  // positions and wording match those of records. A repeated key keeps its last value.
  root.kind = JsonKind::any;
  root.storage = &out;
  Status status = json_detail::TextReader(text, root).run();
  if (!status.ok()) return std::move(status).error();
  return out;
}

// A flat scan that needs no stack. It counts brackets outside strings but neither matches their
// kinds nor checks the syntax, so ok says nothing about whether the text is valid JSON.
Status check_json_nesting(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so a \" does not end the string and expose the brackets behind it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonNestingLimit) return json_detail::error_at(text, json_detail::nesting_message(), i + 1);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return ok_status();
}

Result<nlohmann::json> parse_json_lenient(std::string_view text) {
  VEL_CHECK(check_json_nesting(text));
  try {
    // Uses the library's own parser, so unlike parse_json_text() a failure says only "invalid
    // JSON". Syntax errors carry a byte position; other library errors, such as a number too large
    // for a double, do not. The parse_error handler has to stay first because that type derives
    // from the general one.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's byte count is 1-based and points at the byte it stopped on.
    return json_detail::error_at(text, "invalid JSON", e.byte);
  } catch (const nlohmann::json::exception&) {
    return Error("invalid JSON");
  }
}

// Makes the reader's wording available to other code: a held array where a text was wanted gives
// "invalid type: sequence, expected a string".
Error json_invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error(json_detail::invalid_type(json_detail::found_held(found), expected));
}

}  // namespace velmora
