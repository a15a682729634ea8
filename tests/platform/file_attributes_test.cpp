/*
 * Marks files through extended attributes and reads the marks back, with and without following
 * links; where the file system takes no user attributes, the tests skip the checks that need them.
 */
#include "platform/file_attributes.h"

#include <sys/xattr.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

TEST(FileAttributes, MarksAreReadFromExtendedAttributes) {
  testing::TempDir dir;
  auto file = dir.path() / "f.txt";
  std::ofstream(file) << "x";
  auto plain = read_file_attributes(file, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->placeholder);
  EXPECT_FALSE(plain->system);
  if (setxattr(file.c_str(), kPlaceholderAttribute, "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  // The value is empty: the attribute's presence sets the mark, not its content.
  ASSERT_EQ(setxattr(file.c_str(), kSystemAttribute, "", 0, 0), 0);
  auto marked = read_file_attributes(file, true);
  ASSERT_TRUE(marked.ok());
  EXPECT_TRUE(marked->placeholder);
  EXPECT_TRUE(marked->system);
}

TEST(FileAttributes, MissingEntryFailsAndALinkIsNotFollowedUnlessAsked) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file_attributes(dir.path() / "absent", true).ok());
  auto target = dir.path() / "t";
  std::ofstream(target) << "x";
  if (setxattr(target.c_str(), kPlaceholderAttribute, "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  std::filesystem::create_symlink(target, dir.path() / "l");
  // Only the target carries the mark, so false here means the link itself was read, and true below
  // that it was followed.
  EXPECT_FALSE(read_file_attributes(dir.path() / "l", false)->placeholder);
  EXPECT_TRUE(read_file_attributes(dir.path() / "l", true)->placeholder);
}

}  // namespace
}  // namespace velmora::platform
