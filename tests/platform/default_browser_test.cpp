// The default browser's opener started for real: what a missing or unusable opener answers.
#include "platform/default_browser.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(DefaultBrowserTest, AnOpenerThatCannotStartGivesTheSystemsMessageAndNumber) {
  struct Case {
    const char* name;
    const char* opener;  // the file put on PATH; nullptr: none
    std::filesystem::perms mode;
    std::string error;  // empty: the opener starts
  };
  using std::filesystem::perms;
  const Case cases[] = {
      {"missing", nullptr, perms::none, "No such file or directory (os error 2)"},
      {"not executable", "#!/bin/sh\nexit 0\n", perms::owner_read | perms::owner_write,
       "Permission denied (os error 13)"},
      {"present", "#!/bin/sh\nexit 0\n", perms::owner_all, ""},
  };
  for (const auto& c : cases) {
    TempDir bin;
    if (c.opener) {
      write_file(bin / "xdg-open", c.opener);
      std::filesystem::permissions(bin / "xdg-open", c.mode);
    }
    ScopedEnv path("PATH", bin.path().c_str());
    Status opened = open_in_default_browser("https://example.com/?q=1");
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << c.name << ": " << opened.error().full();
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().full(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::platform
