// The resolver's file of a test's own folder replaced by a tunnel's servers and put back as it was:
// a file with its bytes and mode, a link as the same link, a missing file as missing.
#include "service_common/src/resolv_conf.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

namespace fs = std::filesystem;

// Checks apply_resolv_conf and restore_resolv_conf as a pair in a temporary folder. Apply puts the
// tunnel's text at file_ and keeps the original's form in kept_; restore puts that form back and
// removes the kept copy. Whether kept_ exists therefore tells both calls if a tunnel's text is in
// place. Both reach it through state_, the open handle of the state folder. Each test gets a
// fixture of its own, with an empty etc folder to plant a file in.
class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders come first, since the state folder must exist before it can be opened as a
    // handle.
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "state");
    state_ = std::move(FolderHandle::open(dir_ / "state").value());
  }

  mode_t mode_of(const fs::path& path) {
    // lstat looks at a link itself instead of its target. The mask drops the file type bits, so
    // 0100644 gives 0644, and a missing path gives 0 because info starts zeroed.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  // Must stay the first member: file_ and kept_ are built from it, and members are initialised in
  // the order they are declared.
  testing::TempDir dir_;
  fs::path file_ = dir_ / "etc" / "resolv.conf";
  fs::path kept_ = dir_ / "state" / kSavedResolvConf;
  FolderHandle state_;
};

TEST_F(ResolvConfTest, TheTunnelsServersReplaceTheFileUntilItIsPutBack) {
  const std::string tunnel = resolv_conf_text({"10.64.0.1", "fd00::53"}, {"corp.example", "lab.example"});
  EXPECT_EQ(tunnel, "nameserver 10.64.0.1\nnameserver fd00::53\nsearch corp.example lab.example\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> check_back;
  };
  const Case cases[] = {
      {"a file",
       [&] {
         testing::write_file(file_, "nameserver 192.0.2.53\noptions edns0\n");
         // Differs from the 0644 that apply gives the file, so finding 0640 again shows that the
         // mode was kept as well.
         fs::permissions(file_, fs::perms(0640));
       },
       [&] {
         EXPECT_FALSE(fs::is_symlink(file_));
         EXPECT_EQ(testing::read_file(file_), "nameserver 192.0.2.53\noptions edns0\n");
         EXPECT_EQ(mode_of(file_), 0640u);
       }},
      {"a link",
       [&] {
         testing::write_file(dir_ / "etc" / "stub.conf", "nameserver 127.0.0.53\n");
         // The target is relative to the link's own folder. Restore must give back this same text,
         // not a resolved path.
         fs::create_symlink("stub.conf", file_);
       },
       [&] {
         // ASSERT leaves only this lambda, not the test. It is needed because read_symlink throws
         // on something that is no link.
         ASSERT_TRUE(fs::is_symlink(file_));
         EXPECT_EQ(fs::read_symlink(file_), "stub.conf");
         EXPECT_EQ(testing::read_file(dir_ / "etc" / "stub.conf"), "nameserver 127.0.0.53\n") << "never written through";
       }},
      {"a dangling link",
       [&] { fs::create_symlink("../run/resolvconf/resolv.conf", file_); },
       [&] { EXPECT_EQ(fs::read_symlink(file_), "../run/resolvconf/resolv.conf"); }},
      {"no file", [] {}, [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(file_))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left. remove takes a link and not its target, and a missing file
    // is no error, as in the first round.
    fs::remove(file_);
    c.plant();
    ASSERT_TRUE(apply_resolv_conf(state_, file_, tunnel).ok());
    EXPECT_FALSE(fs::is_symlink(file_));
    EXPECT_EQ(testing::read_file(file_), tunnel);
    EXPECT_EQ(mode_of(file_), 0644u);
    // The kept copy is for its owner alone, whatever mode the original had.
    EXPECT_EQ(mode_of(kept_), 0600u);
    // A second apply (another start before the put-back) keeps the first original.
    ASSERT_TRUE(apply_resolv_conf(state_, file_, "nameserver 10.9.9.9\n").ok());
    Result<bool> back = restore_resolv_conf(state_, file_);
    ASSERT_TRUE(back.ok()) << back.error().full();
    // True means an original was put back; false, as in the second restore below, means none was
    // kept. Neither is an error.
    EXPECT_TRUE(*back);
    c.check_back();
    EXPECT_FALSE(fs::exists(kept_));
    // Nothing kept: nothing to do, and the file stays.
    Result<bool> again = restore_resolv_conf(state_, file_);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    // stub.conf stays from the link case onwards, so it is allowed here; another name would be a
    // leftover temporary file.
    for (const auto& entry : fs::directory_iterator(dir_ / "etc"))
      EXPECT_TRUE(entry.path() == file_ || entry.path().filename() == "stub.conf") << entry.path();
  }
}

TEST_F(ResolvConfTest, AFileThatCannotBeReplacedFailsAndKeepsNothing) {
  const fs::path nowhere = dir_ / "missing" / "resolv.conf";
  Status applied = apply_resolv_conf(state_, nowhere, "nameserver 10.64.0.1\n");
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().full().find("open " + (dir_ / "missing").string() + ": "), std::string::npos)
      << applied.error().full();
  // A copy left by a failed apply would count as the first original and keep a later apply from
  // saving the real one.
  EXPECT_FALSE(fs::exists(kept_));

  fs::create_directory(file_);  // neither a file nor a link
  applied = apply_resolv_conf(state_, file_, "nameserver 10.64.0.1\n");
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().full(), file_.string() + " is not a regular file");
  EXPECT_FALSE(fs::exists(kept_));
}

// As under the tunnel's unit: the folder is read-only and only the file itself is mounted writable,
// so nothing can be renamed over it. A child in a mount namespace of its own does the work.
TEST_F(ResolvConfTest, AFileWhoseFolderIsReadOnlyIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  testing::write_file(file_, "nameserver 192.0.2.53\n");
  const fs::path etc = dir_ / "etc";
  // The mounts must not reach the test process. The child reports through _exit codes, which also
  // skip destructors, so it does not tear down the parent's fixture.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters. Mounts are made private first so that none spreads to the parent's
    // namespace. A bind mount turns read-only only by a remount, and the file's own bind, made
    // inside the read-only folder, inherits that flag until the last remount clears it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        ::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, file_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
      ::_exit(10);
    // Proves that the folder refuses new files; otherwise apply could pass by renaming and the
    // in-place path would go untested.
    if (::access((etc / "x").c_str(), F_OK) == 0 || ::creat((etc / "x").c_str(), 0600) >= 0) ::_exit(11);
    if (!apply_resolv_conf(state_, file_, "nameserver 10.64.0.1\n").ok()) ::_exit(12);
    if (testing::read_file(file_) != "nameserver 10.64.0.1\n") ::_exit(13);
    Result<bool> back = restore_resolv_conf(state_, file_);
    if (!back.ok() || !*back) ::_exit(14);
    ::_exit(testing::read_file(file_) == "nameserver 192.0.2.53\n" ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only refused mounts skip the test; the other codes are failures.
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "mounts cannot be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the folder was writable, 12: apply failed, 13: not written, "
                                       "14: not put back, 15: put back wrong";
  // The bind mounts show the same file, so the child's writes are visible here too.
  EXPECT_EQ(testing::read_file(file_), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(kept_));
  for (const auto& entry : fs::directory_iterator(etc)) EXPECT_EQ(entry.path(), file_) << "no temporary file left";
}

TEST_F(ResolvConfTest, AKeptCopyOfAnotherFormIsLeftAlone) {
  testing::write_file(file_, "nameserver 10.64.0.1\n");
  testing::write_file(kept_, "garbage");
  Result<bool> back = restore_resolv_conf(state_, file_);
  // An unreadable copy is an error, unlike a missing one, and neither file is changed.
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().full(), "kept copy of " + file_.string() + " is not readable");
  EXPECT_TRUE(fs::exists(kept_));
  EXPECT_EQ(testing::read_file(file_), "nameserver 10.64.0.1\n");
}

}  // namespace
}  // namespace velmora::service
