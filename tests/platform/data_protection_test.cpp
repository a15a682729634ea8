// The account-bound sealing of secrets: round trips, the key file, and every way a blob can be bad.
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// The mask drops the file type bits, so a regular file gives plain 0600 to compare with. If stat
// fails, the zeroed struct makes the answer 0 and the test goes on with its failure noted.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Members are built in the order they are declared, so dir has to stay above key_file, whose path
// starts from it. The folders config and velmora are only named here: protect_data has to make
// them.
class DataProtectionTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path key_file = dir / "config" / "velmora" / "secret.key";
};

TEST_F(DataProtectionTest, RoundTripsAnyBytes) {
  std::string binary;
  // All 256 byte values, zero included, so a step that treats the secret as a C string would cut
  // it short and fail the comparison.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // From nothing at all to far more than one cipher block. The frame adds 33 bytes whatever the
  // length: the empty secret seals to 33 bytes, "x" to 34 and the long one to 200033.
  for (const std::string& plain : {std::string(), std::string("x"), binary, std::string(200000, 'k')}) {
    auto blob = protect_data(plain, key_file);
    ASSERT_TRUE(blob.ok());
    // magic and version, nonce, ciphertext, tag
    EXPECT_EQ(blob->size(), 5 + 12 + plain.size() + 16);
    EXPECT_EQ(blob->substr(0, 4), "VLDP");
    // Searching for an empty string finds it at position 0, and a single byte may turn up in the
    // ciphertext by chance, so only the longer secrets are searched for.
    if (plain.size() > 16) {
      EXPECT_EQ(blob->find(plain.substr(0, 16)), std::string::npos);
    }
    auto back = unprotect_data(*blob, key_file);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(DataProtectionTest, EachSealUsesAFreshNonce) {
  auto a = protect_data("same secret", key_file);
  auto b = protect_data("same secret", key_file);
  ASSERT_TRUE(a.ok() && b.ok());
  // Both calls use the same key file and the same secret, so only the nonce can make the blobs
  // differ.
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtectionTest, KeyFileIsCreatedOncePrivateAndKept) {
  ASSERT_TRUE(protect_data("first", key_file).ok());
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  // Only the key is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file.parent_path()), {}), 1);

  // The raw key bytes are kept from before the second call, since a key made anew would have the
  // same size and mode.
  std::string key = testing::read_file(key_file);
  ASSERT_TRUE(protect_data("second", key_file).ok());
  EXPECT_EQ(testing::read_file(key_file), key);
}

TEST_F(DataProtectionTest, AnotherAccountsKeyCannotOpenTheBlob) {
  auto blob = protect_data("signing key", key_file);
  ASSERT_TRUE(blob.ok());
  std::filesystem::path other = dir / "other-account" / "secret.key";
  // Sealing anything here gives the other path a valid key of its own, so the failure below comes
  // from the wrong key and not from a missing one.
  ASSERT_TRUE(protect_data("anything", other).ok());

  auto result = unprotect_data(*blob, other);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "Windows DPAPI failed to decrypt the desktop signing key");
}

TEST_F(DataProtectionTest, DamagedOrForeignBlobsFail) {
  auto sealed = protect_data("a secret of some length", key_file);
  ASSERT_TRUE(sealed.ok());
  const std::string blob = *sealed;
  // Works on a copy and turns over the lowest bit of one byte, so a case differs from the good
  // blob in exactly one place.
  auto flipped = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* what;
    std::string input;
  };
  // Offsets follow the layout: magic at 0 to 3, version at 4, nonce at 5 to 16, ciphertext from
  // 17, tag in the last 16 bytes. The 23-byte secret gives a blob of 56 bytes, so 5 + 12 + 3 is
  // its fourth ciphertext byte. A cut at 32 is one byte under the smallest possible blob, and the
  // plain text, at 48 bytes, is long enough to get past a check of length alone.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"header only", blob.substr(0, 5)},
      {"shorter than nonce and tag", blob.substr(0, 32)},
      {"last byte missing", blob.substr(0, blob.size() - 1)},
      {"extra byte", blob + "x"},
      {"wrong magic", flipped(0)},
      {"wrong version", flipped(4)},
      {"nonce changed", flipped(5)},
      {"ciphertext changed", flipped(5 + 12 + 3)},
      {"tag changed", flipped(blob.size() - 1)},
      {"plain text", "a secret of some length and then some more bytes"},
  };
  for (const auto& c : cases) {
    // The right key is in place throughout, so the input alone causes the failure. The text is the
    // same for all cases and does not tell a caller which check refused the blob.
    auto result = unprotect_data(c.input, key_file);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().full(), "Windows DPAPI failed to decrypt the desktop signing key") << c.what;
  }
}

TEST_F(DataProtectionTest, UnprotectWithoutAKeyFailsAndCreatesNothing) {
  // 40 bytes is more than the 33 of the smallest blob, so the input is not refused merely for
  // being short.
  auto result = unprotect_data(std::string(40, 'v'), key_file);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "Windows DPAPI failed to decrypt the desktop signing key");
  // Opening must not make a key: a new one could not open anything sealed earlier.
  EXPECT_FALSE(std::filesystem::exists(key_file.parent_path()));
}

// The names beside the key file other than itself (quarantined copies).
std::vector<std::string> set_aside(const std::filesystem::path& key_file) {
  std::vector<std::string> names;
  // The folder must exist, or the iterator throws. Entries come in no fixed order, so a caller may
  // index the result only after checking that it holds one name.
  for (const auto& entry : std::filesystem::directory_iterator(key_file.parent_path()))
    if (entry.path() != key_file) names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(DataProtectionTest, DamagedKeyFileIsMovedAsideAndANewOneMade) {
  // Lengths of 9, 33 and 0 bytes: too short, one byte too long and empty, against the 32 a key
  // must have.
  for (const std::string& garbage : {std::string("short key"), std::string(33, 'g'), std::string()}) {
    SCOPED_TRACE(garbage.size());
    // Clears what the round before set aside, or the count of one below would be wrong from the
    // second round on.
    std::filesystem::remove_all(key_file.parent_path());
    ASSERT_TRUE(protect_data("before", key_file).ok());
    // Sealed while the first key is still whole, to show at the end that the replacement does not
    // open it.
    auto old_blob = protect_data("sealed under the old key", key_file);
    ASSERT_TRUE(old_blob.ok());
    // The mode is put back to 0600 after writing, so that the file is judged by its length; one
    // open to other users would be refused instead of moved aside.
    testing::write_file(key_file, garbage);
    ::chmod(key_file.c_str(), 0600);

    auto sealed = protect_data("x", key_file);
    ASSERT_TRUE(sealed.ok()) << sealed.error().full();
    EXPECT_EQ(*unprotect_data(*sealed, key_file), "x");
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    auto aside = set_aside(key_file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("secret.key.invalid.")) << aside[0];
    // The damaged bytes are moved and not rewritten, so whatever is left of the old key can still
    // be looked at.
    EXPECT_EQ(testing::read_file(key_file.parent_path() / aside[0]), garbage);
    // What the lost key sealed cannot be opened: its owners quarantine it as unreadable.
    auto lost = unprotect_data(*old_blob, key_file);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().full(), "Windows DPAPI failed to decrypt the desktop signing key");
  }
}

TEST_F(DataProtectionTest, UnprotectWithADamagedKeyFailsAndLeavesAFreshKey) {
  std::filesystem::create_directories(key_file.parent_path());
  testing::write_file(key_file, "short key");
  ::chmod(key_file.c_str(), 0600);
  auto opened = unprotect_data(std::string(40, 'v'), key_file);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full(), "Windows DPAPI failed to decrypt the desktop signing key");
  // Unlike a missing key file, a damaged one is replaced even when the call only wanted to open a
  // blob. The call still fails, as the new key sealed nothing yet.
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(set_aside(key_file).size(), 1u);
}

TEST_F(DataProtectionTest, KeyFileOpenToOthersOrALinkIsRefusedAndKept) {
  struct Case {
    mode_t mode;
    bool link;
    const char* reason;
  };
  // One bit too many is enough: 0640 opens the file to the group only, 0602 lets others write but
  // not read. The link case has a correct mode, so the link itself is the only ground for refusing
  // it.
  for (const Case& c : {Case{0644, false, "can be read or written by other users"},
                        Case{0640, false, "can be read or written by other users"},
                        Case{0602, false, "can be read or written by other users"},
                        Case{0600, true, "is a symbolic link"}}) {
    // The mode shows in decimal in the trace: 0644 appears as 420.
    SCOPED_TRACE(c.reason + std::to_string(c.mode));
    std::filesystem::remove_all(key_file.parent_path());
    ASSERT_TRUE(protect_data("x", key_file).ok());
    const std::string key = testing::read_file(key_file);
    std::filesystem::path target = key_file;
    if (c.link) {
      target = dir / "elsewhere.key";
      // The valid key moves out of the folder and a link takes its place, so following the link
      // would find a usable key.
      std::filesystem::rename(key_file, target);
      std::filesystem::create_symlink(target, key_file);
    }
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);

    auto sealed = protect_data("x", key_file);
    ASSERT_FALSE(sealed.ok());
    // message() is the fixed outer text alone; the reason is looked for in full(), which carries
    // the cause as well.
    EXPECT_EQ(sealed.error().message(), "Windows DPAPI failed to protect the desktop signing key");
    EXPECT_NE(sealed.error().full().find(c.reason), std::string::npos) << sealed.error().full();
    // Opening must give the reason too, where a missing or damaged key gives only the fixed text.
    auto opened = unprotect_data(std::string(40, 'v'), key_file);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().full().find(c.reason), std::string::npos) << opened.error().full();
    // Refused, not replaced: the key and what it sealed stay.
    EXPECT_EQ(testing::read_file(target), key);
    EXPECT_TRUE(set_aside(key_file).empty());
  }
}

TEST_F(DataProtectionTest, KeyFolderThatCannotBeMadeFailsProtect) {
  // A plain file stands where a folder is needed. Making a folder below it fails even for root,
  // which a folder without write permission would not ensure.
  testing::write_file(dir / "plain-file", "x");
  auto sealed = protect_data("x", dir / "plain-file" / "velmora" / "secret.key");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message(), "Windows DPAPI failed to protect the desktop signing key");
}

TEST(DataProtectionKeyFile, FollowsXdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg_config_home, home;
    std::optional<std::filesystem::path> key_file;
  };
  // XDG_CONFIG_HOME wins when it is absolute; relative, empty or unset, it gives way to .config
  // under HOME. An empty HOME counts as unset, and with neither there is no path at all.
  const Case cases[] = {
      {"/x", "/h", "/x/velmora/secret.key"},
      {"relative", "/h", "/h/.config/velmora/secret.key"},  // only an absolute XDG folder counts
      {"", "/h", "/h/.config/velmora/secret.key"},
      {std::nullopt, "/h", "/h/.config/velmora/secret.key"},
      {"/x", std::nullopt, "/x/velmora/secret.key"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Stands in for the environment and answers just the two names, so the variables of the
    // machine running the test have no say.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return c.xdg_config_home;
      if (std::string_view(name) == "HOME") return c.home;
      return std::nullopt;
    };
    EXPECT_EQ(data_protection_key_file(env), c.key_file) << c.xdg_config_home.value_or("<unset>") << " "
                                               << c.home.value_or("<unset>");
  }
}

TEST_F(DataProtectionTest, DefaultLookupIsTheProcessEnvironment) {
  // A value inherited from whoever runs the tests would win over HOME and change the expected
  // path.
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", (dir / "home").c_str());
  EXPECT_EQ(data_protection_key_file(), dir / "home" / ".config" / "velmora" / "secret.key");
}

TEST_F(DataProtectionTest, NoKeyFileFailsWithTheFixedTextsAndTouchesNothing) {
  // What a program without HOME hands down: the environment is never consulted instead.
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "xdg").c_str());
  EXPECT_EQ(protect_data("x", {}).error().full(), "Windows DPAPI failed to protect the desktop signing key");
  EXPECT_EQ(unprotect_data("x", {}).error().full(), "Windows DPAPI failed to decrypt the desktop signing key");
  EXPECT_TRUE(check_data_protection_key_file({}).ok());
  // XDG_CONFIG_HOME points here, so a fallback to the environment would have left a velmora folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg"));
}

// Several processes that need the key at the same moment must all end up with the one that was kept.
TEST_F(DataProtectionTest, ProcessesRacingToCreateTheKeyShareOne) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A new folder for the round, so the processes race to make the folders as well as the key.
    std::filesystem::path file = dir / ("round" + std::to_string(round)) / "velmora" / "secret.key";
    // Used as a starting gate: a read sees the end of the pipe only when the last copy of the
    // write end is closed. Children inherit a copy, so they must close theirs before reading, or
    // none would be released.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // released together when the parent closes the pipe
        auto blob = protect_data("child " + std::to_string(i), file);
        // _exit leaves without running destructors or exit handlers, so the fixture's temporary
        // folder and the test report stay the parent's business. Code 2 marks a failed seal.
        if (!blob.ok()) ::_exit(2);
        // Written one level above the key folder, so that the count of its entries at the end of
        // the round sees only key files.
        testing::write_file(file.parent_path().parent_path() / ("blob" + std::to_string(i)), *blob);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    // A child that sealed with a key of its own, which then lost the race, would leave a blob that
    // the kept key cannot open.
    for (int i = 0; i < kProcesses; ++i) {
      auto plain = unprotect_data(testing::read_file(file.parent_path().parent_path() / ("blob" + std::to_string(i))), file);
      ASSERT_TRUE(plain.ok()) << "round " << round << " child " << i;
      EXPECT_EQ(*plain, "child " + std::to_string(i));
    }
    // The losers of the race must have removed their temporary files too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  }
}

}  // namespace
}  // namespace velmora::platform
