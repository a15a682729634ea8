// Feeds arbitrary bytes to the strict JSON record reader, through a record that uses every
// kind of field, and checks that text the record reader accepts also reads as a held value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_write.h"

namespace velmora {
namespace {

struct Entry {
  std::string name;
  std::optional<int64_t> size;
};
JsonRecordSchema describe_json(const Entry*) {
  return json_record<Entry>("Entry", json_field("name", &Entry::name).alias("n"), json_field("size", &Entry::size));
}

struct Sample {
  std::string id;
  bool flag = false;
  uint16_t port = 0;
  uint32_t count = 0;
  uint64_t total = 0;
  int32_t delta = 0;
  int64_t stamp = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  nlohmann::json extra;
  std::optional<Entry> entry;
  std::vector<Entry> entries;
  std::optional<std::string> note;
  std::string tier;
  std::optional<Entry> custom;
};
JsonRecordSchema describe_json(const Sample*) {
  return json_record<Sample>(
      "Sample", json_field("_id", &Sample::id).alias("id"), json_field("flag", &Sample::flag),
      json_field("port", &Sample::port), json_field("count", &Sample::count), json_field("total", &Sample::total).as_usize(),
      json_field("delta", &Sample::delta), json_field("stamp", &Sample::stamp), json_field("ratio", &Sample::ratio),
      json_field("tags", &Sample::tags), json_field("extra", &Sample::extra), json_field("entry", &Sample::entry),
      json_field("entries", &Sample::entries), json_field("note", &Sample::note),
      json_field("tier", &Sample::tier).or_default("cloud"),
      json_custom_field("custom", &Sample::custom, [](const nlohmann::json& v, std::optional<Entry>& out) -> Status {
        if (v.is_null()) return {};
        auto entry = from_json_value<Entry>(v);
        if (!entry.ok()) return std::move(entry).error();
        out = std::move(*entry);
        return {};
      }));
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = velmora::from_json_text<velmora::Sample>(text);
  auto value = velmora::parse_json_text(text);
  if (record.ok()) {
    // Accepted text is valid JSON, and the same value held reads as the same record kind.
    if (!value.ok()) __builtin_trap();
    if (!velmora::from_json_value<velmora::Sample>(*value).ok()) __builtin_trap();
  }
  if (value.ok()) {
    (void)velmora::from_json_value<velmora::Sample>(*value);
    // What is written reads back as the same value.
    auto again = velmora::parse_json_text(velmora::json_compact(*value));
    if (!again.ok() || *again != *value) __builtin_trap();
  }
  // The lenient reader keeps the same nesting limit.
  auto lenient = velmora::parse_json_lenient(text);
  if (lenient.ok() && !velmora::check_json_nesting(text).ok()) __builtin_trap();
  if (lenient.ok()) (void)velmora::json_compact(*lenient);
  return 0;
}
