// Strict Base64: the RFC 4648 vectors, round trips of every short length, and rejected texts.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, StandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    auto standard = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(standard.ok()) << n;
    EXPECT_EQ(*standard, bytes);
    auto url = base64url_decode(base64url_encode(bytes));
    ASSERT_TRUE(url.ok()) << n;
    EXPECT_EQ(*url, bytes);
    bytes.push_back(static_cast<uint8_t>(n * 7 + 3));
  }
  // A DER public key of 91 bytes is 124 characters ending in "=".
  std::vector<uint8_t> key(91, 0x04);
  std::string text = base64_encode(key);
  EXPECT_EQ(text.size(), 124u);
  EXPECT_EQ(text.back(), '=');
}

TEST(Base64, StrictDecodingRejects) {
  const std::pair<const char*, const char*> bad[] = {
      {"Zg=", "invalid Base64 length"},
      {"Zg", "invalid Base64 length"},
      {"Zm9vY", "invalid Base64 length"},
      {"Zm9v!A==", "invalid Base64 character at offset 4"},
      {"Zm9v\nYg==", "invalid Base64 length"},
      {"Zm 9", "invalid Base64 character at offset 2"},
      {"Zm-_", "invalid Base64 character at offset 2"},
      {"Zg=a", "invalid Base64 padding"},
      {"=Zg=", "invalid Base64 padding"},
      {"Z===", "invalid Base64 padding"},
      {"====", "invalid Base64 padding"},
      {"Zh==", "invalid Base64 trailing bits"},
      {"Zm9=", "invalid Base64 trailing bits"},
  };
  for (const auto& [text, message] : bad) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// Decoding works a group of four at a time: a fault is found and named wherever it stands in a
// long text, in a whole group or in the last one, and the first fault counts.
TEST(Base64, FaultsAreFoundAtEveryOffset) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (size_t length : {3u, 4u, 5u, 39u, 40u}) {
    const std::string text = base64_encode(std::string_view(bytes).substr(0, length));
    const size_t symbols = text.find('=') == std::string::npos ? text.size() : text.find('=');
    for (size_t at = 0; at < symbols; ++at) {
      for (char bad : {'!', '-', '\xff', '\0'}) {
        std::string broken = text;
        broken[at] = bad;
        if (at + 2 < symbols) broken[at + 2] = '*';  // a second fault later on is not the one named
        auto r = base64_decode(broken);
        ASSERT_FALSE(r.ok()) << broken;
        EXPECT_EQ(r.error().message(), "invalid Base64 character at offset " + std::to_string(at)) << length;
      }
      std::string padded = text;
      padded[at] = '=';
      if (padded.find_first_not_of('=', at) == std::string::npos) continue;  // padding in its place
      auto r = base64_decode(padded);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid Base64 padding") << at;
    }
    std::string url = base64url_encode(std::string_view(bytes).substr(0, length));
    url.back() = '+';
    auto r = base64url_decode(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid Base64 character at offset " + std::to_string(url.size() - 1));
  }
}

TEST(Base64, TrailingBitsAfterManyWholeGroups) {
  const std::string groups = base64_encode(std::string(30, 'q'));  // 40 characters, no padding
  for (const char* tail : {"Zh==", "Zm9=", "AB==", "AAB="}) {
    auto r = base64_decode(groups + tail);
    ASSERT_FALSE(r.ok()) << tail;
    EXPECT_EQ(r.error().message(), "invalid Base64 trailing bits") << tail;
    auto url = base64url_decode(groups + std::string(tail).substr(0, std::string(tail).find('=')));
    ASSERT_FALSE(url.ok()) << tail;
    EXPECT_EQ(url.error().message(), "invalid Base64 trailing bits") << tail;
  }
  // A character outside the alphabet is named before the trailing bits are judged.
  auto r = base64_decode(groups + "Z!==");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid Base64 character at offset 41");
  EXPECT_EQ(base64url_decode(groups + "Zm9vY").error().message(), "invalid Base64 length");
}

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(as_text(base64url_decode("Zm8").value()), "fo");
  for (const char* text : {"Zg==", "+/8", "Z", "Zh", "Zm9v Yg"}) EXPECT_FALSE(base64url_decode(text).ok()) << text;
}

}  // namespace
}  // namespace velmora
