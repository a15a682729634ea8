// The home tunnel's X25519 keys: the RFC 7748 vectors, agreement with `wg pubkey`, and the key file.
#include "private_server_service/src/main/home_keys.h"

#include <future>

#include "base/base64.h"
#include "base/process_runner.h"
#include "platform/data_protection.h"
#include "service_common/src/service_text.h"
#include "tests/private_server_service/private_server_fixture.h"

namespace velmora::private_server {
namespace {

// Checks the home tunnel's keys from the curve up: known vectors and clamping first, then the file
// that keeps the private key protected. Hex text is turned into 32 bytes here, two digits each, so
// "77" gives 0x77. The file tests pass the same key_file() to the code under test and to
// protect_data or unprotect_data, so each side can read what the other wrote. ensure_home_key_pair
// makes a pair where there is none, while load_home_private_key reads the stored one.
std::array<uint8_t, 32> from_hex(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(X25519, Rfc7748DiffieHellmanVectors) {
  struct Case {
    const char* private_hex;
    const char* public_hex;
  };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> scalar = from_hex(c.private_hex);
    // The vectors are raw scalars: in the first, byte 0x77 at the start becomes 0x70 and 0x2a at
    // the end becomes 0x6a.
    clamp_x25519(scalar);
    Result<std::array<uint8_t, 32>> public_key = x25519_public_key(scalar);
    ASSERT_TRUE(public_key.ok());
    EXPECT_EQ(*public_key, from_hex(c.public_hex)) << c.private_hex;
  }
}

TEST(X25519, ClampingClearsAndSetsTheRfcBits) {
  std::array<uint8_t, 32> scalar;
  // All ones show the cleared bits: the three lowest of the first byte and the highest of the
  // last. Bit 6 of the last byte is already set here, so it takes the pass from zero to show that
  // it gets set.
  scalar.fill(0xFF);
  clamp_x25519(scalar);
  EXPECT_EQ(scalar[0], 0xF8);
  EXPECT_EQ(scalar[31], 0x7F);
  scalar.fill(0x00);
  clamp_x25519(scalar);
  EXPECT_EQ(scalar[31], 0x40);
}

class HomeKeyFileTest : public PrivateServerFixture {};

TEST_F(HomeKeyFileTest, CreatedOnceProtectedAndAgreeingWithWgPubkey) {
  Result<HomeKeyPair> pair = ensure_home_key_pair(data(), key_file());
  ASSERT_TRUE(pair.ok()) << pair.error().full();
  // 32 bytes make 11 Base64 groups of four characters, the last one padded: 44.
  EXPECT_EQ(pair->private_key.size(), 44u);
  EXPECT_EQ(pair->public_key.size(), 44u);
  std::string blob = testing::read_file(data() / "private-server-key.dpapi");
  EXPECT_EQ(blob.find(pair->private_key), std::string::npos);
  EXPECT_EQ(*platform::unprotect_data(blob, key_file()), pair->private_key);  // the Base64 text, no line end
  // The second call has to read the file back; a fresh pair would shut out peers that hold the old
  // public key.
  Result<HomeKeyPair> again = ensure_home_key_pair(data(), key_file());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->private_key, pair->private_key);
  EXPECT_EQ(again->public_key, pair->public_key);

  // wg derives the public key by itself from the private key on its standard input, so the
  // agreement does not rest on the code under test.
  ProcessRequest wg{"wg", {"pubkey"}, pair->private_key + "\n", {}, std::chrono::seconds(10), {}};
  Result<ProcessOutput> derived = system_process_runner().run(wg);
  // The checks above have already run; without wg only this comparison is left out.
  if (!derived.ok()) GTEST_SKIP() << "wg is not installed";
  EXPECT_EQ(service::trim_white_space(derived->stdout_bytes), pair->public_key);
}

TEST_F(HomeKeyFileTest, StoredTextIsTrimmedAndKeptAsStored) {
  std::filesystem::create_directories(data());
  // An unclamped scalar is stored as it is; its public key is that of the clamped copy.
  std::string text = base64_encode(std::string(32, '\xFF'));
  // The space in front and the line end behind are there to be trimmed on loading.
  testing::write_file(data() / "private-server-key.dpapi", *platform::protect_data(" " + text + "\r\n", key_file()));
  Result<HomeKeyPair> pair = load_home_private_key(data(), key_file());
  ASSERT_TRUE(pair.ok()) << pair.error().full();
  EXPECT_EQ(pair->private_key, text);
  std::array<uint8_t, 32> clamped;
  clamped.fill(0xFF);
  clamp_x25519(clamped);
  EXPECT_EQ(pair->public_key, base64_encode(std::span<const uint8_t>(*x25519_public_key(clamped))));
}

TEST_F(HomeKeyFileTest, BadKeyFilesFailWithTheirStepAndAreNeverReplaced) {
  struct Case {
    std::string content;
    bool protect;
    std::string error;
  };
  // Each row gets one step further than the row before: unprotecting, reading as text (these two
  // bytes are not valid UTF-8), Base64, and last the length, where 31 bytes are one short.
  const Case cases[] = {
      {"not protected", false, "decrypt private key"},
      {"\xFF\xFE", true, "parse private key"},
      {"!!!!", true, "decode private key base64"},
      {base64_encode(std::string(31, 'a')), true, "invalid private key length"},
  };
  std::filesystem::create_directories(data());
  for (const Case& c : cases) {
    std::string bytes = c.protect ? *platform::protect_data(c.content, key_file()) : c.content;
    testing::write_file(data() / "private-server-key.dpapi", bytes);
    Result<HomeKeyPair> pair = ensure_home_key_pair(data(), key_file());
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(pair.error().message(), c.error);
    // A damaged file stays byte for byte as it was, because replacing it would quietly give the
    // server a new identity.
    EXPECT_EQ(testing::read_file(data() / "private-server-key.dpapi"), bytes);
  }
  std::filesystem::remove(data() / "private-server-key.dpapi");
  // A folder at this path exists but cannot be read as a file. It must not pass for a missing key,
  // which would lead to a new one.
  std::filesystem::create_directories(data() / "private-server-key.dpapi");
  Result<HomeKeyPair> folder = ensure_home_key_pair(data(), key_file());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read private key");
}

TEST_F(HomeKeyFileTest, TwoFirstUsesAtOnceAgree) {
  // The async policy gives each call its own thread; without it both could run one after the other
  // inside get.
  auto first = std::async(std::launch::async, [&] { return ensure_home_key_pair(data(), key_file()); });
  auto second = std::async(std::launch::async, [&] { return ensure_home_key_pair(data(), key_file()); });
  Result<HomeKeyPair> a = first.get();
  Result<HomeKeyPair> b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->public_key, b->public_key);
  // The two callers must also agree with the file, or the next start would use another key than
  // the one they were given.
  EXPECT_EQ(load_home_private_key(data(), key_file())->public_key, a->public_key);
}

}  // namespace
}  // namespace velmora::private_server
