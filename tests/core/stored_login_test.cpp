/*
 * Checks how a login is saved, loaded, set aside and cleared, and how token replies become expiry
 * times. The fixture supplies a data folder, a key path and a clock standing at kNow. Saving turns
 * the login into JSON and protects it, and loading reverses that path. A file that cannot be read
 * as a login is renamed with a stamp taken from the clock, so the tests know its new name
 * beforehand. The data folder does not exist at first, so tests that write the login file by hand
 * create it.
 */
#include "core/src/auth/stored_login.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/data_protection.h"
#include "tests/core/core_fixture.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

constexpr int64_t kNow = 1797184312;  // 2026-12-13 17:51:52 UTC

class StoredLoginTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom: the paths read world, and time holds the address of
  // clock, so clock must come before it and outlive it.
  testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(kNow);
  ScopedTime time{&clock};
  std::filesystem::path path = world.data_dir() / "supabase-session.dpapi";
  std::filesystem::path moved = world.data_dir() / "supabase-session.dpapi.invalid.20261213175152.bak";
  std::filesystem::path key = world.paths().data_protection_key_file;
};

TEST_F(StoredLoginTest, SaveLoadRoundTripThroughProtectedCompactJson) {
  StoredLogin session{"acc\"ess", "ref\\resh", -42};
  ASSERT_TRUE(save_stored_login(path, session, key).ok());  // the folder does not exist yet
  auto plain = platform::unprotect_data(read_file(path), key);
  ASSERT_TRUE(plain.ok());
  // Comparing the decrypted text pins key order, escaping and the absence of spaces, which a round
  // trip alone would not notice.
  EXPECT_EQ(*plain, R"({"access_token":"acc\"ess","refresh_token":"ref\\resh","expires_at_unix":-42})");
  EXPECT_EQ(load_stored_login(path, key), session);
}

TEST_F(StoredLoginTest, MissingFileGivesNoneAndMovesNothing) {
  EXPECT_EQ(load_stored_login(path, key), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(world.data_dir()));
}

TEST_F(StoredLoginTest, UnreadableFilesAreMovedAsideAndReadAsNone) {
  auto sealed = [this](const std::string& plain) { return *platform::protect_data(plain, key); };
  std::filesystem::create_directories(world.data_dir());
  const std::string other_key = (world.root() / "other.key").string();
  const std::string cases[] = {
      "",                                                                     // empty file
      *platform::protect_data(R"({"access_token":"a","refresh_token":"r","expires_at_unix":1})", other_key),
      sealed(R"({"access_token":"a","refresh_token":"r"})"),                  // expiry missing
      sealed(R"({"access_token":"a","refresh_token":"r","expires_at_unix":"1"})"),
      sealed(R"({"access_token":"a","refresh_token":"r","expires_at_unix":1.5})"),
  };
  for (const auto& bytes : cases) {
    std::filesystem::remove(moved);  // the case before moved its file to the same name
    write_file(path, bytes);
    EXPECT_EQ(load_stored_login(path, key), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The moved file must hold the original bytes, still protected, not a decrypted or rewritten
    // form.
    EXPECT_EQ(read_file(moved), bytes);
  }
}

TEST_F(StoredLoginTest, ExtraKeysAndArrayFormLoad) {
  std::filesystem::create_directories(world.data_dir());
  write_file(path, *platform::protect_data(R"({"x":{"y":1},"expires_at_unix":5,"refresh_token":"r","access_token":"a"})", key));
  EXPECT_EQ(load_stored_login(path, key), (StoredLogin{"a", "r", 5}));
  // The array form is read by position: access token, refresh token, expiry.
  write_file(path, *platform::protect_data(R"(["a","r",6])", key));
  EXPECT_EQ(load_stored_login(path, key), (StoredLogin{"a", "r", 6}));
}

TEST_F(StoredLoginTest, ClearingTwiceSucceedsAndAMissingFolderToo) {
  ASSERT_TRUE(save_stored_login(path, {"a", "r", 1}, key).ok());
  EXPECT_TRUE(clear_stored_login(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(clear_stored_login(path).ok());
  EXPECT_TRUE(clear_stored_login(world.root() / "nowhere" / "file").ok());
}

TEST_F(StoredLoginTest, SaveIntoAFileInPlaceOfTheFolderFailsWithFolderContext) {
  write_file(world.root() / "blocker", "x");
  // The parent path is a regular file, so creating the folder fails before a login can be written.
  auto saved = save_stored_login(world.root() / "blocker" / "supabase-session.dpapi", {"a", "r", 1}, key);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "create Supabase session directory");
}

// An absolute expiry wins over a lifetime: 100 and 5000 give 5000. Without it the lifetime is
// added to the current time, and with neither the login lasts 3600 seconds.
TEST_F(StoredLoginTest, TokenReplyExpiryRules) {
  EXPECT_EQ(login_from_token_response({"a", "r", 100, 5000}).expires_at_unix, 5000);
  EXPECT_EQ(login_from_token_response({"a", "r", 100, std::nullopt}).expires_at_unix, kNow + 100);
  EXPECT_EQ(login_from_token_response({"a", "r", std::nullopt, std::nullopt}).expires_at_unix, kNow + 3600);
  EXPECT_EQ(login_from_token_response({"a", "r", -10, std::nullopt}).expires_at_unix, kNow - 10);
  // Backend numbers near the ends of the range saturate instead of wrapping.
  EXPECT_EQ(login_from_token_response({"a", "r", INT64_MAX, std::nullopt}).expires_at_unix, INT64_MAX);
  // Operands of opposite sign cannot overflow, so this sum is exact and needs no saturation.
  EXPECT_EQ(login_from_token_response({"a", "r", INT64_MIN, std::nullopt}).expires_at_unix, kNow + INT64_MIN);
}

TEST_F(StoredLoginTest, RefreshBodyHoldsOnlyTheRefreshToken) {
  EXPECT_EQ(refresh_login_request_body({"a", "r\"1", 1}), R"({"refresh_token":"r\"1"})");
}

}  // namespace
}  // namespace velmora::core
