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

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(as_text(base64url_decode("Zm8").value()), "fo");
  for (const char* text : {"Zg==", "+/8", "Z", "Zh", "Zm9v Yg"}) EXPECT_FALSE(base64url_decode(text).ok()) << text;
}

}  // namespace
}  // namespace velmora
