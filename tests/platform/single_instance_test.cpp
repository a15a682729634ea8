// The single-instance guard, checked against real child processes.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

// Checks that a named lock file has one holder at a time, across real processes as well as within
// one. The fixture points XDG_RUNTIME_DIR at a temporary folder and passes a second one as the
// data folder, and its wrappers add that folder to the calls. The tests go through where the lock
// file lies, who is refused, and when the lock comes free: on release, on the holder's death, and
// even while a program started by the holder lives on.
extern char** environ;

namespace velmora::platform {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Declared ahead because the fixture calls it; the definition follows the class.
int platform_child_try_acquire(const std::string& name, const std::filesystem::path& data);

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Must stand before env, whose initializer reads this path: members are built in the order they
  // are declared.
  TempDir runtime;
  ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  TempDir data;
  // The backslash must not reach the lock file's name, which the first test checks.
  const std::string name = "Local\\VelmoraAIDesktopSingleInstance";

  // Needs the platform:: prefix, since an unqualified call would find this member again, which
  // takes one argument.
  std::filesystem::path single_instance_lock_file(std::string_view n) { return platform::single_instance_lock_file(n, data.path()); }
  std::optional<SingleInstance> acquire_single_instance(std::string_view n) { return platform::acquire_single_instance(n, data.path()); }
  int child_try_acquire(const std::string& n) { return platform_child_try_acquire(n, data.path()); }
};

// Exit code of a forked child that tries the lock once: 0 when it got it, 1 when refused.
int platform_child_try_acquire(const std::string& name, const std::filesystem::path& data) {
  pid_t pid = ::fork();
  // _exit skips the test framework's exit handlers in the child, and a lock it got ends with its
  // process.
  if (pid == 0) ::_exit(acquire_single_instance(name, data) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, so a crash is not taken for either answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceTest, LockFileNameStaysInTheRuntimeFolder) {
  auto file = single_instance_lock_file(name);
  EXPECT_EQ(file.parent_path(), runtime.path());
  std::string base = file.filename().string();
  EXPECT_EQ(base.find('\\'), std::string::npos);
  EXPECT_NE(base.find("VelmoraAIDesktopSingleInstance"), std::string::npos);
  // The user id keeps the files of two users apart even in one folder.
  EXPECT_NE(base.find(std::to_string(::getuid())), std::string::npos);
  // Dots and slashes in a name must not steer the path out of the folder.
  EXPECT_EQ(single_instance_lock_file("../../etc/x").parent_path(), runtime.path());

  // Without a usable runtime folder the lock goes to the private data folder, never to a shared one.
  ScopedEnv relative("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(single_instance_lock_file(name).parent_path(), data.path());
  ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(single_instance_lock_file(name).parent_path(), data.path());
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheGuardWorksInTheDataFolder) {
  ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  auto first = acquire_single_instance(name);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lock_file().parent_path(), data.path());
  EXPECT_TRUE(std::filesystem::exists(first->lock_file()));
  EXPECT_EQ(child_try_acquire(name), 1);
}

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto first = acquire_single_instance(name);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(child_try_acquire(name), 1);
  // A lock owned by the process, as fcntl record locks are, would let this second try through.
  EXPECT_FALSE(acquire_single_instance(name).has_value());
  // Another name is another guard.
  EXPECT_EQ(child_try_acquire("OtherName"), 0);

  // Moving the guard keeps the lock.
  SingleInstance moved = std::move(*first);
  // Destroying the moved-from guard must not drop the lock that moved now holds.
  first.reset();
  EXPECT_EQ(child_try_acquire(name), 1);

  { SingleInstance released = std::move(moved); }
  // The inner block ended the guard that took the lock over, so it is free although moved is still
  // in scope.
  EXPECT_EQ(child_try_acquire(name), 0);
  EXPECT_TRUE(acquire_single_instance(name).has_value());
}

TEST_F(SingleInstanceTest, AKilledHolderDoesNotBlockTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto guard = acquire_single_instance(name);
    char c = guard ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // held until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has reported, so the try below cannot run before the lock is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_FALSE(acquire_single_instance(name).has_value());
  ::kill(holder, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure it is gone, and its lock with it; trying right after the kill
  // would be a race.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(acquire_single_instance(name).has_value());
}

TEST_F(SingleInstanceTest, ProgramsStartedByTheHolderDoNotInheritTheLock) {
  auto guard = acquire_single_instance(name);
  ASSERT_TRUE(guard.has_value());
  pid_t child = 0;
  // The program outlives the guard: had it inherited the open lock file, the lock would stay held
  // after the reset.
  char arg0[] = "sleep", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

  guard.reset();
  // Kept in a variable so that the sleeping child is killed and reaped before the result is
  // judged.
  bool free_again = acquire_single_instance(name).has_value();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(free_again);
}

TEST_F(SingleInstanceTest, PlantedLinkAtTheLockPathIsNotFollowed) {
  auto file = single_instance_lock_file(name);
  auto target = runtime / "target";
  // The target does not exist, so opening through the link would create it, and the last check
  // would see that.
  std::filesystem::create_symlink(target, file);
  EXPECT_FALSE(acquire_single_instance(name).has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace velmora::platform
