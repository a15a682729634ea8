#include "core/src/auth/signing_key_file.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "platform/data_protection.h"
#include "tests/core/core_fixture.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

TEST(SigningKeyFile, FirstStartWritesProtectedPkcs8AndSecondStartReadsIt) {
  testing::CoreWorld world;
  auto config = load_core_config(testing::test_paths());
  auto key = load_signing_key(*config);
  ASSERT_TRUE(key.ok()) << key.error().full();
  const auto path = world.data_dir() / "desktop-signing-key.dpapi";
  auto der = platform::unprotect_data(read_file(path), config->data_protection_key_file);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(der->size(), 138u);
  const std::string before = read_file(path);
  auto again = load_signing_key(*config);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_EQ(read_file(path), before);
}

TEST(SigningKeyFile, ForeignOrDamagedFilesAreReplaced) {
  testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(1797184312);
  ScopedTime time(&clock);
  auto config = load_core_config(testing::test_paths());
  const auto path = world.data_dir() / "desktop-signing-key.dpapi";
  const std::string other_key = (world.root() / "other.key").string();
  const std::string cases[] = {
      *platform::protect_data(encode_pkcs8(generate_signing_key()), other_key),  // another account
      *platform::protect_data("not der", config->data_protection_key_file),
      "garbage",
  };
  for (const auto& bytes : cases) {
    std::filesystem::remove(world.data_dir() / "desktop-signing-key.dpapi.invalid.20261213175152.bak");
    write_file(path, bytes);
    auto key = load_signing_key(*config);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(read_file(world.data_dir() / "desktop-signing-key.dpapi.invalid.20261213175152.bak"), bytes);
    EXPECT_TRUE(platform::unprotect_data(read_file(path), config->data_protection_key_file).ok());
  }
}

TEST(SigningKeyFile, UnwritablePathFailsWithWriteContexts) {
  testing::CoreWorld world;
  auto config = load_core_config(testing::test_paths());
  config->data_dir = world.root() / "blocker";
  write_file(config->data_dir, "x");
  auto key = load_signing_key(*config);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().chain()[0], "write encrypted desktop signing key");
  EXPECT_EQ(key.error().chain()[1], "create desktop signing key directory");
}

TEST(SigningKeyFile, RegistrationBodyCarriesTheSpkiKeyInOrder) {
  DesktopSigningKey key = generate_signing_key();
  DeviceIdentity identity{"dev-1", "windows", "PC \"1\"", "0.1.700"};
  auto body = signing_key_registration_body(key, identity);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->public_key_base64.size(), 124u);
  auto spki = base64_decode(body->public_key_base64);
  ASSERT_TRUE(spki.ok());
  ASSERT_EQ(spki->size(), 91u);
  EXPECT_EQ((*spki)[91 - 65], 0x04);
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), spki->end() - 65));
  EXPECT_EQ(serialize_signing_key_registration(*body),
            "{\"deviceId\":\"dev-1\",\"publicKeyBase64\":\"" + body->public_key_base64 +
                "\",\"algorithm\":\"ECDSA\",\"curve\":\"P-256\",\"keyAlias\":\"kossam-desktop-signing-key\","
                "\"deviceName\":\"PC \\\"1\\\"\",\"platform\":\"windows\",\"appVersion\":\"0.1.700\"}");
}

}  // namespace
}  // namespace velmora::core
