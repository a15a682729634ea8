// The signing key at core start-up: made at the first start, decrypted only when first needed, and
// replaced at start-up whenever start-up can tell it will not open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/startup/core_startup.h"
#include "platform/data_protection.h"
#include "tests/core/core_fixture.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

constexpr int64_t kNow = 1797184312;  // 2026-12-13 17:51:52 UTC
constexpr const char* kMovedAside = "desktop-signing-key.dpapi.invalid.20261213175152.bak";

class SigningKeyStartTest : public ::testing::Test {
 protected:
  testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(kNow);
  ScopedTime time{&clock};
  std::filesystem::path key_path = world.data_dir() / "desktop-signing-key.dpapi";

  CoreHandle start() {
    auto core = core_startup(world.paths());
    EXPECT_TRUE(core.ok()) << core.error().full();
    return core.ok() ? *core : nullptr;
  }
  // The public key of a first start, whose key is made and written at once.
  std::array<uint8_t, 65> first_start() {
    auto core = start();
    EXPECT_TRUE(core->signing_key.loaded());
    return (*core->signing_key.get())->public_key();
  }
};

TEST_F(SigningKeyStartTest, WarmStartDecryptsTheKeyAtItsFirstUse) {
  const auto made = first_start();
  const std::string sealed = read_file(key_path);
  auto core = start();
  EXPECT_FALSE(core->signing_key.loaded());
  auto key = core->signing_key.get();
  ASSERT_TRUE(key.ok()) << key.error().full();
  EXPECT_EQ((*key)->public_key(), made);
  EXPECT_TRUE(core->signing_key.loaded());
  EXPECT_EQ(read_file(key_path), sealed);  // read back, never rewritten
}

// What start-up can tell without the cipher is replaced at once; a sealed key that only fails to
// authenticate is found by its first use, which replaces it the same way.
TEST_F(SigningKeyStartTest, UnusableKeyFilesAreReplacedAtStartOrAtFirstUse) {
  const auto made = first_start();
  const std::string good = read_file(key_path);
  std::string tampered = good;
  tampered[tampered.size() - 1] ^= 0x01;
  const std::string other_account =
      *platform::protect_data(encode_pkcs8(generate_signing_key()), world.root() / "other" / "secret.key");
  struct Case {
    const char* what;
    std::string bytes;
    bool replaced_at_start;
  };
  const Case cases[] = {
      {"not sealed at all", "garbage", true},
      {"sealed data cut short", good.substr(0, 20), true},
      {"a changed byte", tampered, false},
      {"sealed for another account", other_account, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(world.data_dir() / kMovedAside);
    write_file(key_path, c.bytes);
    auto core = start();
    ASSERT_TRUE(core);
    EXPECT_EQ(std::filesystem::exists(world.data_dir() / kMovedAside), c.replaced_at_start);
    auto key = core->signing_key.get();
    ASSERT_TRUE(key.ok()) << key.error().full();
    EXPECT_EQ(read_file(world.data_dir() / kMovedAside), c.bytes);
    EXPECT_NE((*key)->public_key(), made);
    // The replacement is on disk: the next start reads it.
    auto again = start();
    EXPECT_EQ((*again->signing_key.get())->public_key(), (*key)->public_key());
  }
}

TEST_F(SigningKeyStartTest, ThreadsAskingAtOnceShareOneKeyAndOneReplacement) {
  first_start();
  std::string tampered = read_file(key_path);
  tampered[tampered.size() - 1] ^= 0x01;
  write_file(key_path, tampered);
  auto core = start();
  ASSERT_FALSE(core->signing_key.loaded());
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<const DesktopSigningKey*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto key = core->signing_key.get();
      if (key.ok()) seen[i] = *key;
    });
  }
  for (auto& t : threads) t.join();
  for (auto* key : seen) EXPECT_EQ(key, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  int moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(world.data_dir()))
    moved += entry.path().filename().string().find(".invalid.") != std::string::npos;
  EXPECT_EQ(moved, 1);
  auto again = start();
  EXPECT_EQ((*again->signing_key.get())->public_key(), seen[0]->public_key());
}

// The guard start-up runs holds at the first use too: a refused data-protection key fails the use
// and moves nothing aside; once private again the same key opens.
TEST_F(SigningKeyStartTest, FirstUseUnderARefusedDataProtectionKeyFailsAndLaterSucceeds) {
  const auto made = first_start();
  const std::string sealed = read_file(key_path);
  auto core = start();
  const auto account_key = world.paths().data_protection_key_file;
  ASSERT_EQ(::chmod(account_key.c_str(), 0644), 0);
  auto failed = core->signing_key.get();
  ASSERT_EQ(::chmod(account_key.c_str(), 0600), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "load desktop signing key");
  EXPECT_EQ(failed.error().chain()[1], platform::kUnprotectDataFailed);
  EXPECT_NE(failed.error().full().find("can be read or written by other users"), std::string::npos);
  EXPECT_EQ(read_file(key_path), sealed);
  EXPECT_FALSE(std::filesystem::exists(world.data_dir() / kMovedAside));
  EXPECT_FALSE(core->signing_key.loaded());
  auto key = core->signing_key.get();
  ASSERT_TRUE(key.ok()) << key.error().full();
  EXPECT_EQ((*key)->public_key(), made);
}

// The core seals with the key file its paths name; the environment's configuration folder is not read.
TEST_F(SigningKeyStartTest, TheDataProtectionKeyIsTheOneThePathsName) {
  DesktopPaths paths = world.paths();
  paths.data_protection_key_file = world.root() / "elsewhere" / "secret.key";
  {
    auto core = core_startup(paths);
    ASSERT_TRUE(core.ok()) << core.error().full();
    ASSERT_TRUE(store_login(**core, {"a", "r", kNow + 3600}).ok());
  }
  EXPECT_TRUE(std::filesystem::exists(paths.data_protection_key_file));
  EXPECT_FALSE(std::filesystem::exists(world.root() / "config"));  // XDG_CONFIG_HOME of this process
  EXPECT_TRUE(platform::unprotect_data(read_file(key_path), paths.data_protection_key_file).ok());
  auto again = core_startup(paths);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->with_state([](CoreState& s) { return s.stored_login; }), (StoredLogin{"a", "r", kNow + 3600}));
}

}  // namespace
}  // namespace velmora::core
