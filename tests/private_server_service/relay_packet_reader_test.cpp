// The packet reader made for the relay's one message shape against the general JSON reader: on
// every text it takes it must give exactly what the general reader gives, and every other text
// must be left to the general reader.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "private_server_service/src/relay/relay_messages.h"

namespace velmora::private_server {
namespace {

// Turns either outcome into one line, so a packet and an error can be compared as plain strings
// and can't be mistaken for one another. The datagram is copied by its iterators, which keeps NUL
// bytes.
std::string describe(const Result<RelayPacket>& read) {
  if (!read.ok()) return "error: " + read.error().full();
  return "packet " + read->client_addr + " / " + std::string(read->datagram.begin(), read->datagram.end());
}

// One input text with two separate expectations: whether the shaped reader takes it, and what
// comes of it. Taking a text doesn't mean accepting it: the `registered` row is taken and still
// ends in an error, while an escaped slash is left to the general reader, which gives a packet.
struct Case {
  std::string name;
  std::string text;
  bool shaped;           // the shaped reader takes it rather than leaving it to the general one
  // What the general reader gives, as describe() words it; for a JSON syntax error without the place.
  std::string expected;
};

std::vector<Case> cases() {
  // A whole member with its quotes but no comma, so the rows add the commas around it. The Base64
  // stands for the five bytes of `hello`, and five bytes need one `=` to fill the last group of
  // four.
  const std::string hello = R"("data":"aGVsbG8=")";
  // 65535 divides by 3, so the Base64 form is 21845 groups of four, 87380 characters, and ends
  // without padding.
  const std::string big(65535, '\x5a');
  const std::string big_data = base64_encode(big);
  // Lengths and bits decide several rows. `aGVsbG8` has 7 characters and `aGVsbG8==` has 9,
  // neither a multiple of four. `aGVsbG9=` has the right length, but its last character is 61,
  // binary 111101, whose two low bits belong to no byte and must be zero; `8` is 60 and passes. In
  // the NUL row the string is built with its length, 20, because a plain literal would end at the
  // NUL.
  return {
      {"compact, as written", R"({"clientAddr":"203.0.113.5:1111","data":"aGVsbG8=","type":"packet"})", true,
       "packet 203.0.113.5:1111 / hello"},
      {"other member order", R"({"type":"packet",)" + hello + R"(,"clientAddr":"a"})", true, "packet a / hello"},
      {"whitespace everywhere", " \t\r\n{ \"clientAddr\" :\n\"a\" ,\r" + hello + ",\t\"type\" : \"packet\" }\n ", true,
       "packet a / hello"},
      {"form feed is no JSON whitespace", "{\"clientAddr\":\"a\",\f" + hello + R"(,"type":"packet"})", false,
       "error: key must be a string"},
      {"escape in a value", R"({"clientAddr":"a\/b",)" + hello + R"(,"type":"packet"})", false, "packet a/b / hello"},
      {"escape in a key", R"({"client\u0041ddr":"a",)" + hello + R"(,"type":"packet"})", false, "packet a / hello"},
      {"escaped padding", R"({"clientAddr":"a","data":"aGVsbG8\u003d","type":"packet"})", false, "packet a / hello"},
      {"escaped type", R"({"clientAddr":"a",)" + hello + R"(,"type":"p\u0061cket"})", false, "packet a / hello"},
      {"duplicate data, the last counts", R"({"clientAddr":"a","data":"YmFk",)" + hello + R"(,"type":"packet"})", false,
       "packet a / hello"},
      {"duplicate in place of data", R"({"clientAddr":"a","clientAddr":"b","type":"packet"})", false,
       "error: packet without a string `data`"},
      {"duplicate type", R"({"type":"packet","clientAddr":"a","type":"packet"})", false,
       "error: packet without a string `data`"},
      {"extra member", R"({"clientAddr":"a",)" + hello + R"(,"type":"packet","extra":[1]})", false, "packet a / hello"},
      {"two members only", R"({"clientAddr":"a",)" + hello + "}", false, "error: not a packet message"},
      {"unknown third member", R"({"clientAddr":"a",)" + hello + R"(,"kind":"packet"})", false,
       "error: not a packet message"},
      {"data a number", R"({"clientAddr":"a","data":17,"type":"packet"})", false, "error: packet without a string `data`"},
      {"clientAddr null", R"({"clientAddr":null,)" + hello + R"(,"type":"packet"})", false,
       "error: packet without a string `clientAddr`"},
      {"clientAddr an object", R"({"clientAddr":{"a":"b"},)" + hello + R"(,"type":"packet"})", false,
       "error: packet without a string `clientAddr`"},
      {"type in an array", R"({"clientAddr":"a",)" + hello + R"(,"type":["packet"]})", false,
       "error: not a packet message"},
      {"type of another case", R"({"clientAddr":"a",)" + hello + R"(,"type":"Packet"})", true,
       "error: not a packet message"},
      {"registered", R"({"clientAddr":"a",)" + hello + R"(,"type":"registered"})", true, "error: not a packet message"},
      {"padding missing", R"({"clientAddr":"a","data":"aGVsbG8","type":"packet"})", true,
       "error: packet `data`: invalid Base64 length"},
      {"surplus padding", R"({"clientAddr":"a","data":"aGVsbG8==","type":"packet"})", true,
       "error: packet `data`: invalid Base64 length"},
      {"trailing bits", R"({"clientAddr":"a","data":"aGVsbG9=","type":"packet"})", true,
       "error: packet `data`: invalid Base64 trailing bits"},
      {"character outside the alphabet", R"({"clientAddr":"a","data":"aGVs-G8=","type":"packet"})", true,
       "error: packet `data`: invalid Base64 character at offset 4"},
      {"padding inside", R"({"clientAddr":"a","data":"aG=sbG8=","type":"packet"})", true,
       "error: packet `data`: invalid Base64 padding"},
      {"escaped line break in data", R"({"clientAddr":"a","data":"aGVs\nbG8=","type":"packet"})", false,
       "error: packet `data`: invalid Base64 length"},
      {"raw line break in data", "{\"clientAddr\":\"a\",\"data\":\"aGVs\nbG8=\",\"type\":\"packet\"}", false,
       "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {"NUL in clientAddr", std::string("{\"clientAddr\":\"a\0b\",", 20) + hello + R"(,"type":"packet"})", false,
       "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {"DEL is plain", "{\"clientAddr\":\"a\x7f\"," + hello + R"(,"type":"packet"})", true, "packet a\x7f / hello"},
      {"UTF-8 clientAddr", "{\"clientAddr\":\"caf\xc3\xa9\"," + hello + R"(,"type":"packet"})", false,
       "packet caf\xc3\xa9 / hello"},
      {"not UTF-8", "{\"clientAddr\":\"caf\xe9\"," + hello + R"(,"type":"packet"})", false,
       "error: invalid unicode code point"},
      {"empty clientAddr", R"({"clientAddr":"",)" + hello + R"(,"type":"packet"})", true,
       "error: packet `clientAddr` empty or longer than 128 bytes"},
      {"longest clientAddr", R"({"clientAddr":")" + std::string(kMaxClientAddrLength, 'c') + "\"," + hello +
                                 R"(,"type":"packet"})",
       true, "packet " + std::string(kMaxClientAddrLength, 'c') + " / hello"},
      {"clientAddr one byte too long", R"({"clientAddr":")" + std::string(kMaxClientAddrLength + 1, 'c') + "\"," +
                                           hello + R"(,"type":"packet"})",
       true, "error: packet `clientAddr` empty or longer than 128 bytes"},
      {"huge clientAddr", R"({"clientAddr":")" + std::string(1 << 20, 'c') + "\"," + hello + R"(,"type":"packet"})",
       true, "error: packet `clientAddr` empty or longer than 128 bytes"},
      {"largest datagram", R"({"clientAddr":"a","data":")" + big_data + R"(","type":"packet"})", true,
       "packet a / " + big},
      {"empty datagram", R"({"clientAddr":"a","data":"","type":"packet"})", true, "packet a / "},
      {"cut short", R"({"clientAddr":"a",)" + hello + R"(,"type":"packet")", false,
       "error: EOF while parsing an object"},
      {"cut inside a string", R"({"clientAddr":"a",)" + hello + R"(,"type":"pack)", false,
       "error: EOF while parsing a string"},
      {"trailing characters", R"({"clientAddr":"a",)" + hello + R"(,"type":"packet"}x)", false,
       "error: trailing characters"},
      {"second object", R"({"clientAddr":"a",)" + hello + R"(,"type":"packet"}{})", false,
       "error: trailing characters"},
      {"trailing comma", R"({"clientAddr":"a",)" + hello + R"(,"type":"packet",})", false,
       "error: trailing comma"},
      {"byte-order mark", "\xef\xbb\xbf{\"clientAddr\":\"a\"," + hello + R"(,"type":"packet"})", false,
       "error: expected value"},
      {"empty text", "", false, "error: EOF while parsing a value"},
      {"empty object", "{}", false, "error: not a packet message"},
      {"array", R"(["packet"])", false, "error: not a JSON object"},
      {"string", R"("packet")", false, "error: not a JSON object"},
      {"deep nesting", std::string(600, '['), false, "error: nesting deeper than 512 levels"},
  };
}

// The general reader's answer is pinned first and then serves as the yardstick for the shaped
// reader and for read_relay_packet. Without the fixed wording, both readers could change together
// and still agree.
TEST(RelayPacketReader, ShapedReaderAgreesWithTheGeneralReaderOrLeavesTheText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Result<RelayPacket> general = read_packet_message(c.text);
    const std::string read = describe(general);
    // A syntax error ends with its place in the text, so the row's wording may be followed by ` at
    // line ` and the rest. A bare prefix match would also let through an error with a longer,
    // different message.
    EXPECT_TRUE(read == c.expected || read.starts_with(c.expected + " at line ")) << read;
    const auto shaped = read_shaped_packet_message(c.text);
    // The outer optional says whether the text was taken; the Result inside says what came of it.
    // The assertion is fatal, so the first row that is wrong here ends the whole loop.
    ASSERT_EQ(shaped.has_value(), c.shaped);
    if (shaped) {
      EXPECT_EQ(describe(*shaped), describe(general));
      if (general.ok()) {
        // The first star opens the optional, the second the Result. Comparing the packets
        // themselves goes beyond the described line, where a ` / ` inside an address could hide a
        // wrong split.
        EXPECT_EQ(**shaped, *general);
      }
    }
    // What the relay client takes: the packet, or nothing at all.
    const auto taken = read_relay_packet(c.text);
    // read_relay_packet drops the reason for a refusal: an error of the general reader, from bad
    // JSON to an address of 129 bytes, becomes an empty optional.
    ASSERT_EQ(taken.has_value(), general.ok());
    if (taken) {
      EXPECT_EQ(*taken, *general);
    }
  }
}

// Every message the service writes is in the shape, so an answer read back takes the fast path.
TEST(RelayPacketReader, MessagesAsWrittenAreShaped) {
  // The lengths 0 to 3 go through every padding: none, `==`, `=` and none again. Divided by 3,
  // 1420 leaves a remainder of 1 and 65535 leaves 0.
  for (size_t length : {0u, 1u, 2u, 3u, 1420u, 65535u}) {
    std::string datagram(length, '\0');
    // 131 is odd, so the low byte runs through all 256 values before it repeats: 5, 136, 11 and so
    // on. The two long datagrams therefore hold every byte value, NUL included.
    for (size_t i = 0; i < length; ++i) datagram[i] = static_cast<char>(i * 131 + 5);
    for (const std::string client : {"198.51.100.4:5000", "[2001:db8::1%eth0]:51820", "quote\"and\\backslash"}) {
      const std::string text = relay_packet_message(client, datagram);
      auto general = read_packet_message(text);
      ASSERT_TRUE(general.ok()) << general.error().full();
      EXPECT_EQ(general->client_addr, client);
      EXPECT_EQ(std::string(general->datagram.begin(), general->datagram.end()), datagram);
      auto shaped = read_shaped_packet_message(text);
      // An address with a quote or backslash is written escaped: the general reader takes that.
      ASSERT_EQ(shaped.has_value(), client.find_first_of("\"\\") == std::string::npos) << client;
      // For the third address the shaped reader gives nothing, so there is nothing to compare; the
      // checks above have already shown that the general reader restores its quote and backslash.
      if (shaped) {
        EXPECT_EQ(**shaped, *general);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::private_server
