// Token files: created once, read trimmed, blank ones replaced, unreadable ones kept; the
// comparison is exact.
#include "service_common/src/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const TokenFileTexts kTexts{"read token", "create token dir", "generate token", "write token"};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(TokenFile, MissingFileIsCreatedWithFortyFourBase64CharactersForRootAndGroupOnly) {
  TempDir dir;
  auto path = dir / "shared" / "pelgrun-token";
  Result<std::string> token = load_or_create_token(path, kTexts);
  ASSERT_TRUE(token.ok()) << token.error().full();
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
  write_file(path, "  abc\xC2\xA0\r\n");
  EXPECT_EQ(*load_or_create_token(path, kTexts), "abc");
}

TEST(TokenFile, BlankFileIsReplacedByANewToken) {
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
  std::filesystem::create_directories(dir / "token");  // a folder of that name
  Result<std::string> token = load_or_create_token(dir / "token", kTexts);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "read token");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "token"));

  write_file(dir / "bad", "\xFF\xFEtoken");
  Result<std::string> not_utf8 = load_or_create_token(dir / "bad", kTexts);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(), "read token");
  EXPECT_EQ(read_file(dir / "bad"), "\xFF\xFEtoken");
}

TEST(TokenFile, SymbolicLinkInPlaceOfTheTokenIsRefused) {
  TempDir dir;
  write_file(dir / "elsewhere", "secret-of-someone-else");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "token");
  Result<std::string> token = load_or_create_token(dir / "token", kTexts);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "read token");
}

TEST(TokenFile, FolderThatCannotBeMadeFailsWithItsContext) {
  TempDir dir;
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
  EXPECT_FALSE(tokens_equal(std::string("Ab\0=", 4), "Abc="));
}

}  // namespace
}  // namespace velmora::service
