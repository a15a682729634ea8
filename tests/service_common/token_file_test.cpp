// Token files: created once, read trimmed, blank ones replaced, unreadable ones kept; the
// comparison is exact.
#include "service_common/src/token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each step has its own text, so the tests can tell from the error message alone which step of the
// load failed.
const TokenFileTexts kTexts{"read token", "create token dir", "generate token", "write token"};

// The status is zeroed first and the result of stat is not checked, so a missing path gives mode
// 0, which matches none of the expected modes.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits and keeps the permission, set-id and sticky bits, so a regular file
  // with 0640 compares equal to plain 0640.
  return info.st_mode & 07777;
}

TEST(TokenFile, MissingFileIsCreatedWithFortyFourBase64CharactersForRootAndGroupOnly) {
  TempDir dir;
  auto path = dir / "shared" / "pelgrun-token";
  Result<std::string> token = load_or_create_token(path, kTexts);
  ASSERT_TRUE(token.ok()) << token.error().full();
  // Base64 turns 32 bytes into 44 characters: ten full groups of three and one of two make 11
  // groups of 4, the last padded with '='.
  EXPECT_EQ(token->size(), 44u);
  EXPECT_EQ(token->back(), '=');
  EXPECT_EQ(read_file(path), *token);  // no line end
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(mode_of(dir / "shared"), 0750u);
  // Read back unchanged on the next start.
  EXPECT_EQ(*load_or_create_token(path, kTexts), *token);
}

TEST(TokenFile, TextIsTrimmedOfWhiteSpace) {
  TempDir dir;
  auto path = dir / "token";
  // C2 A0 is the UTF-8 form of the no-break space, so trimming ASCII blanks alone would leave it
  // behind "abc".
  write_file(path, "  abc\xC2\xA0\r\n");
  EXPECT_EQ(*load_or_create_token(path, kTexts), "abc");
}

TEST(TokenFile, BlankFileIsReplacedByANewToken) {
  // Covers both an empty file and one that is empty only after trimming; without the replacement
  // either would load as an empty token.
  for (const char* blank : {"", " \r\n\t"}) {
    TempDir dir;
    auto path = dir / "token";
    write_file(path, blank);
    Result<std::string> token = load_or_create_token(path, kTexts);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 44u) << "blank token kept for: [" << blank << "]";
    EXPECT_EQ(read_file(path), *token);
  }
}

TEST(TokenFile, UnreadableFileFailsAndIsNeverReplaced) {
  TempDir dir;
  // Reading a folder as a file fails for root too, which a file without read permission would not.
  std::filesystem::create_directories(dir / "token");  // a folder of that name
  Result<std::string> token = load_or_create_token(dir / "token", kTexts);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "read token");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "token"));

  // FF and FE never occur in valid UTF-8. The failure belongs to the read step, and the bytes are
  // compared afterwards to show that the file was left alone.
  write_file(dir / "bad", "\xFF\xFEtoken");
  Result<std::string> not_utf8 = load_or_create_token(dir / "bad", kTexts);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(), "read token");
  EXPECT_EQ(read_file(dir / "bad"), "\xFF\xFEtoken");
}

TEST(TokenFile, SymbolicLinkInPlaceOfTheTokenIsRefused) {
  TempDir dir;
  write_file(dir / "elsewhere", "secret-of-someone-else");
  // The target is readable and not blank, so only the link itself can be the reason for the
  // refusal.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "token");
  Result<std::string> token = load_or_create_token(dir / "token", kTexts);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "read token");
}

// Another program's FIFO in the token's place never holds the start-up, and a huge file is
// refused unread; neither is replaced.
TEST(TokenFile, AFifoOrAHugeFileInItsPlaceFailsAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer comes, so the load runs on its own
  // thread and is given ten seconds.
  auto reading = std::async(std::launch::async, [&] { return load_or_create_token(dir / "fifo", kTexts); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets the stuck reader go, so the test ends with its failure.
    int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    // The descriptor is -1 when nobody has the FIFO open for reading. Opening and closing it
    // releases a blocked reader; without that, the destructor of the future would wait for the
    // thread forever.
    if (writer >= 0) ::close(writer);
    FAIL() << "the reader waited on the FIFO";
  }
  Result<std::string> from_fifo = reading.get();
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error().full(), "read token: " + (dir / "fifo").string() + " is not a regular file");

  int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file to 512 MiB without writing any data, so the size alone has to trigger the
  // refusal.
  ASSERT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
  ::close(fd);
  Result<std::string> huge = load_or_create_token(dir / "sparse", kTexts);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().full(), "read token: " + (dir / "sparse").string() + " is larger than 4096 bytes");
  EXPECT_EQ(std::filesystem::file_size(dir / "sparse"), uintmax_t{512} << 20);
}

TEST(TokenFile, FolderThatCannotBeMadeFailsWithItsContext) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folders fails before
  // any token is written.
  write_file(dir / "file", "x");
  Result<std::string> token = load_or_create_token(dir / "file" / "sub" / "token", kTexts);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "create token dir");
}

TEST(TokenFile, ComparisonIsExactInLengthCaseAndBytes) {
  EXPECT_TRUE(tokens_equal("Abc=", "Abc="));
  EXPECT_FALSE(tokens_equal("abc=", "Abc="));
  EXPECT_FALSE(tokens_equal("Abc", "Abc="));
  EXPECT_FALSE(tokens_equal("", "Abc="));
  // The explicit length keeps the zero byte and what follows it. Both sides are four bytes long,
  // so only a comparison of every byte tells them apart.
  EXPECT_FALSE(tokens_equal(std::string("Ab\0=", 4), "Abc="));
}

}  // namespace
}  // namespace velmora::service
