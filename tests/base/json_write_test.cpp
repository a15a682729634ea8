// JSON writing: sorted held values, fixed-order objects in both layouts, escapes, float text.
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_record.h"

namespace velmora {
namespace {

using nlohmann::json;

// Compares the text from the JSON writing functions with expected strings, so a single changed
// byte in the output fails a test. json_compact and json_pretty take a finished json value and
// sort its keys, while a JsonObjectWriter keeps the order of its field() calls and gives the text
// through str(). Held values can be passed to field() as well, so both paths meet in one output.
// The tests share no state, and where nlohmann's dump() or parser can handle the input, it serves
// as the reference.
TEST(JsonWrite, HeldValuesHaveSortedKeysCompactAndPretty) {
  json v = json::parse(R"({"b":1,"a":{"d":[true,null],"c":"x"},"e":[]})");
  EXPECT_EQ(json_compact(v), R"({"a":{"c":"x","d":[true,null]},"b":1,"e":[]})");
  EXPECT_EQ(json_pretty(v),
            "{\n  \"a\": {\n    \"c\": \"x\",\n    \"d\": [\n      true,\n      null\n    ]\n  },\n"
            "  \"b\": 1,\n  \"e\": []\n}");
}

TEST(JsonWrite, HeldValuesAreWrittenAsTheLibraryWritesThem) {
  // The texts sit at the edges: negative zero, the largest unsigned and smallest signed 64-bit
  // integers, an empty key, and a key that starts with a NUL byte.
  const char* texts[] = {
      "null", "true", "-0.0", "1e300", "18446744073709551615", "-9223372036854775808", "\"a\\u0001\u00e9\"", "[]", "{}",
      "[[],{},[[]],{\"\":{}}]", R"({"z":[1,{"y":null,"x":[2.5,"s"]}],"a":{"b":{"c":[]}},"\u0000k":"v"})",
      "[1,[2,[3,[4]]],5]",
  };
  for (const char* text : texts) {
    json v = json::parse(text);
    EXPECT_EQ(json_compact(v), v.dump()) << text;
    EXPECT_EQ(json_pretty(v), v.dump(2)) << text;
  }
  // The bytes FF and FE cannot occur in UTF-8, and dump() throws on them by default, so the
  // expected text is spelled out here. Each bad byte becomes U+FFFD (EF BF BD), in keys as well as
  // in values.
  json bad = json::array({std::string("x\xff"), json{{std::string("k\xfe"), 1}}});
  EXPECT_EQ(json_compact(bad), "[\"x\xEF\xBF\xBD\",{\"k\xEF\xBF\xBD\":1}]");
}

TEST(JsonWrite, AValueOfAnyDepthIsWrittenWithoutRecursion) {
  constexpr size_t kDepth = 200000;
  json value = json::object();
  // Starts at 1 because the innermost object already counts as one level, which leaves 199999
  // arrays around it.
  for (size_t i = 1; i < kDepth; ++i) {
    json outer = json::array();
    // Moving keeps each round cheap; a copy would duplicate the whole nesting built so far.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  std::string compact = json_compact(value);
  EXPECT_EQ(compact, std::string(kDepth - 1, '[') + "{}" + std::string(kDepth - 1, ']'));
  JsonObjectWriter w;
  w.field("deep", value);
  // The 9 extra characters are {"deep": with 8 and the closing brace with 1.
  EXPECT_EQ(w.str().size(), compact.size() + 9);
}

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControlCharacters) {
  EXPECT_EQ(json_quote("a/b"), R"("a/b")");
  EXPECT_EQ(json_quote("p\"w\\d"), R"("p\"w\\d")");
  EXPECT_EQ(json_quote("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  EXPECT_EQ(json_quote(std::string("\n\r\t\b\f\x01\x1f\x7f", 8)), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"");
  // The explicit length keeps the NUL and the "b" in the string; without it the text would end
  // after "a".
  EXPECT_EQ(json_quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(json_quote("bad\xff"), "\"bad\xEF\xBF\xBD\"");  // never throws on bytes that are not UTF-8
}

TEST(JsonWrite, FixedOrderObjectKeepsOrderWithoutWhitespace) {
  JsonObjectWriter login;
  login.field("email", "a@b.c").field("password", "p\"q\\r/\xC3\xA9").field("source", "desktop").field("deviceId", "d-1");
  // The UTF-8 bytes stand in an ordinary literal between two raw ones, since a raw literal would
  // keep \xC3 as four characters.
  EXPECT_EQ(login.str(), R"({"email":"a@b.c","password":"p\"q\\r/)" "\xC3\xA9" R"(","source":"desktop","deviceId":"d-1"})");

  JsonObjectWriter mixed;
  std::optional<std::string> none;
  // An empty optional still writes its field, as null, and 2.0 keeps its ".0" so that it reads
  // back as a float.
  mixed.field("z", true).field("n", -12).field("u", uint64_t{18446744073709551615u}).field("f", 2.0)
      .field("none", none).field("some", std::optional<std::string>("s")).field("list", std::vector<std::string>{"a", "b"})
      .field("held", json{{"y", 1}, {"x", 2}});
  EXPECT_EQ(mixed.str(),
            R"({"z":true,"n":-12,"u":18446744073709551615,"f":2.0,"none":null,"some":"s","list":["a","b"],"held":{"x":2,"y":1}})");
  EXPECT_EQ(JsonObjectWriter().str(), "{}");
}

TEST(JsonWrite, PrettyLayoutForFiles) {
  JsonObjectWriter device(JsonObjectWriter::Layout::pretty);
  device.field("device_id", "0b8e").field("platform", "windows").field("device_name", "PC \"1\"").field("app_version", "0.1.742");
  EXPECT_EQ(device.str(),
            "{\n  \"device_id\": \"0b8e\",\n  \"platform\": \"windows\",\n  \"device_name\": \"PC \\\"1\\\"\",\n"
            "  \"app_version\": \"0.1.742\"\n}");

  JsonObjectWriter inner(JsonObjectWriter::Layout::pretty);
  inner.field("k", 1);
  JsonObjectWriter outer(JsonObjectWriter::Layout::pretty);
  // A nested writer is indented again for its new depth: "k" has two spaces in inner alone and
  // four inside outer. Empty objects stay on one line.
  outer.field("inner", inner).field("held", json{{"b", {1}}}).field("empty", json::object());
  EXPECT_EQ(outer.str(),
            "{\n  \"inner\": {\n    \"k\": 1\n  },\n  \"held\": {\n    \"b\": [\n      1\n    ]\n  },\n  \"empty\": {}\n}");
  // What is written reads back as the same value.
  EXPECT_EQ(parse_json_text(outer.str()).value(), json::parse(outer.str()));
}

TEST(JsonWrite, FloatTextIsShortestAndReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows pin where the notation changes: 0.00001 and 1e15 are written out in digits, 1e-6 and
  // 1e16 with an exponent.
  const Case cases[] = {
      {1.0, "1.0"}, {2.0, "2.0"}, {3600.5, "3600.5"}, {1e3, "1000.0"}, {0.1, "0.1"}, {123.456, "123.456"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"}, {-2.5, "-2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float_text(c.value), c.text);
    // Negative and positive zero compare equal here, so only the text check above guards the sign.
    EXPECT_EQ(std::strtod(json_float_text(c.value).c_str(), nullptr), c.value) << c.text;
  }
  // JSON has no form for NaN or infinity.
  EXPECT_EQ(json_float_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json_float_text(-std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
}  // namespace velmora
