// The home server's sleep inhibitor against stand-ins for systemd-inhibit: the lock is held while the
// server is on and goes at release and when its holder dies; a refusal is logged once.
#include "private_server_service/src/main/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::private_server {
namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls for a process's end (it was told to end; the loop only bounds a fault).
bool ends(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

class SleepInhibitorTest : public ::testing::Test {
 protected:
  // As systemd-inhibit does once logind gave the lock: runs the command after the options.
  std::string granting() {
    auto program = dir_ / "systemd-inhibit";
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                                     "'\nwhile [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
                                     "echo $$ > '" + (dir_ / "pid").string() + "'\nexec \"$@\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program.string();
  }
  pid_t holder() const { return static_cast<pid_t>(std::stol(testing::read_file(dir_ / "pid"))); }

  testing::TempDir dir_;
  std::vector<std::string> logged_;
  std::function<void(std::string_view)> log_ = [this](std::string_view message) { logged_.emplace_back(message); };
};

TEST_F(SleepInhibitorTest, TheLockIsHeldWhileOnAndGoesAtRelease) {
  SleepInhibitor inhibitor(granting(), log_);
  ASSERT_TRUE(inhibitor.hold());
  EXPECT_TRUE(inhibitor.held());
  EXPECT_EQ(testing::read_file(dir_ / "args"),
            "--what=sleep\n--who=Velmora AI home server\n--why=Devices outside this computer use the home server\n"
            "--mode=block\n/bin/sh\n-c\necho held; exec cat >/dev/null\n");
  pid_t pid = holder();
  EXPECT_TRUE(alive(pid));
  // Held already: no second lock.
  ASSERT_TRUE(inhibitor.hold());
  EXPECT_EQ(holder(), pid);
  inhibitor.release();
  EXPECT_FALSE(inhibitor.held());
  EXPECT_FALSE(alive(pid)) << "release waits for the lock's end";
  inhibitor.release();
  EXPECT_TRUE(logged_.empty());
}

// A service killed while the server is on leaves no lock behind: the command's input ends with it.
TEST_F(SleepInhibitorTest, TheLockGoesWithAHolderThatDies) {
  std::string program = granting();
  pid_t owner = ::fork();
  if (owner == 0) {
    SleepInhibitor inhibitor(program, nullptr);
    ::_exit(inhibitor.hold() ? 0 : 1);  // no release, no destructor: as a kill -9 leaves it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ends(holder()));
}

TEST_F(SleepInhibitorTest, ARefusalIsLoggedOnceAndNothingIsHeld) {
  struct Case {
    const char* name;
    std::string script;  // empty: no such program
    const char* said;
  };
  const Case cases[] = {
      {"logind not running", "#!/bin/sh\necho 'Failed to inhibit: Could not activate remote peer.' >&2\nexit 1\n",
       "Could not activate remote peer."},
      {"refused", "#!/bin/sh\necho 'Failed to inhibit: Access denied' >&2\nexit 1\n", "Access denied"},
      {"no program", "", "was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged_.clear();
    auto program = dir_ / "refusing";
    std::filesystem::remove(program);
    if (!c.script.empty()) {
      testing::write_file(program, c.script);
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    SleepInhibitor inhibitor(program.string(), log_);
    EXPECT_FALSE(inhibitor.hold());
    EXPECT_FALSE(inhibitor.hold());
    EXPECT_FALSE(inhibitor.held());
    ASSERT_EQ(logged_.size(), 1u) << "said once per process";
    EXPECT_NE(logged_[0].find("the computer may sleep while the home server is on"), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[0].find(c.said), std::string::npos) << logged_[0];
    inhibitor.release();
  }
}

}  // namespace
}  // namespace velmora::private_server
