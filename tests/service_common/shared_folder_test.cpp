// The shared data folder is trusted only when no other user can change it or the folders above it,
// and its files are read only as plain files of root's, of a bounded size, never through a link
// and never waiting on a FIFO.
#include "service_common/src/shared_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

using testing::kOtherUid;
using testing::TempDir;
using testing::write_file;

// Checks who may own, write or redirect the shared folder and its files by building each
// arrangement on disk and comparing the exact refusal text. The helpers give a path to another
// user or change its mode, and set_owner acts on a link itself, not on what it points to. The
// folder table runs one function per case on a fresh temporary directory, then expects
// ensure_shared_folder and open_trusted_folder to agree. Making other users' files needs root, so
// the tests that depend on it are skipped without it, while the file table just leaves out that
// case.
void set_owner(const std::filesystem::path& path, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0); }
// chmod sets exactly these bits, where a mode given to mkdir would be cut by the umask. A failed
// ASSERT here ends only this helper, not the test that called it.
void set_mode(const std::filesystem::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

TEST(SharedFolder, TrustedOnlyWhenNoOtherUserCanChangeItOrItsParents) {
  // Giving files away needs root, and without it most of the arrangements below could not be
  // built.
  if (::geteuid() != 0) GTEST_SKIP() << "other users' folders need root to make";
  struct Case {
    const char* name;
    // Shapes <dir>/pd and <dir>/pd/VelmoraAI; the folder is then opened (made when missing).
    std::function<void(const std::filesystem::path& dir)> shape;
    std::string refusal;  // empty: trusted; else the end of the text, after the path it names
    const char* named;    // the path the refusal names, below <dir>
  };
  const Case cases[] = {
      {"root's folders", [](auto&) {}, "", ""},
      {"a parent of another user's", [](auto& d) { set_owner(d / "pd", kOtherUid, 0); }, " is owned by uid 65534", "pd"},
      {"a parent another group may write",
       [](auto& d) {
         set_owner(d / "pd", 0, kOtherUid);
         // Root still owns the folder, so the group's write bit together with a group other than
         // root's is what gets it refused. The next case has the same mode with root's group and
         // is accepted.
         set_mode(d / "pd", 0775);
       },
       " can be written by group 65534", "pd"},
      {"a parent root's group may write", [](auto& d) { set_mode(d / "pd", 0775); }, "", ""},
      {"a parent everyone may write", [](auto& d) { set_mode(d / "pd", 0777); }, " can be written by every user", "pd"},
      {"a sticky parent everyone may write", [](auto& d) { set_mode(d / "pd", 01777); }, "", ""},
      {"the folder of another user",
       [](auto& d) {
         std::filesystem::create_directory(d / "pd" / "VelmoraAI");
         set_owner(d / "pd" / "VelmoraAI", kOtherUid, kOtherUid);
       },
       " is owned by uid 65534", "pd/VelmoraAI"},
      {"the folder itself sticky and open to everyone",
       [](auto& d) {
         std::filesystem::create_directory(d / "pd" / "VelmoraAI");
         // On a parent the sticky bit is enough, since it stops others from renaming or removing
         // entries they do not own. It does not stop them from adding files, so the shared folder
         // itself is refused.
         set_mode(d / "pd" / "VelmoraAI", 01777);
       },
       " can be written by every user", "pd/VelmoraAI"},
      {"another user's link on the way",
       [](auto& d) {
         std::filesystem::rename(d / "pd", d / "real");
         std::filesystem::create_directory_symlink(d / "real", d / "pd");
         // Changes the owner of the link alone; the folder behind it stays root's, so the refusal
         // can come only from the link.
         set_owner(d / "pd", kOtherUid, kOtherUid);
       },
       " is a symbolic link owned by uid 65534", "pd"},
      {"root's link on the way to root's folder",
       [](auto& d) {
         std::filesystem::rename(d / "pd", d / "real");
         // A relative target, resolved from the directory that holds the link, so the walk must
         // carry on from there and not from the working directory.
         std::filesystem::create_directory_symlink("real", d / "pd");
       },
       "", ""},
      {"root's link on the way to a folder of another user's",
       [](auto& d) {
         std::filesystem::rename(d / "pd", d / "real");
         // The link belongs to root but leads to another user's folder, so both have to be
         // checked, and the refusal names the folder, not the link.
         set_owner(d / "real", kOtherUid, kOtherUid);
         std::filesystem::create_directory_symlink(d / "real", d / "pd");
       },
       " is owned by uid 65534", "real"},
      {"root's link in the folder's place",
       [](auto& d) {
         std::filesystem::create_directory(d / "real");
         // Root's own link to root's own folder passes higher up the path but not as the last
         // part.
         std::filesystem::create_directory_symlink(d / "real", d / "pd" / "VelmoraAI");
       },
       "refusing a symbolic link in place of the folder ", "pd/VelmoraAI"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Just the parent is made here; the shared folder is left for the case or for
    // ensure_shared_folder to create.
    std::filesystem::create_directory(dir / "pd");
    c.shape(dir.path());
    const std::filesystem::path folder = dir / "pd" / "VelmoraAI";
    Status made = ensure_shared_folder(folder);
    if (c.refusal.empty()) {
      ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().full();
      EXPECT_TRUE(open_trusted_folder(folder).ok()) << c.name;
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0) << c.name;
      EXPECT_EQ(info.st_uid, 0u) << c.name;
      EXPECT_EQ(info.st_mode & 07777, 0750u) << c.name;
      continue;
    }
    ASSERT_FALSE(made.ok()) << c.name;
    const std::string named = (dir / c.named).string();
    // A text that ends in a space takes the path after it, the others before it. Ownership thus
    // reads "<dir>/pd is owned by uid 65534", and the link case ends with the path.
    EXPECT_EQ(made.error().full(), c.refusal.ends_with(' ') ? c.refusal + named : named + c.refusal) << c.name;
    Result<FolderHandle> opened = open_trusted_folder(folder);
    ASSERT_FALSE(opened.ok()) << c.name;
    // Opening must refuse for the same reason, which also shows that the failed call did not
    // quietly put the owner or mode right.
    EXPECT_EQ(opened.error().full(), made.error().full()) << c.name;
  }
}

// A user who owns the folder's parent made their own folder with their own token before the
// service first ran: the service's start-up check refuses it and names the path.
TEST(SharedFolder, TheServicesCheckRefusesAFolderAnotherUserMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  TempDir dir;
  set_mode(dir.path(), 0755);  // so they can reach what they own below
  std::filesystem::create_directory(dir / "pd");
  set_owner(dir / "pd", kOtherUid, kOtherUid);
  const std::string folder = (dir / "pd" / "VelmoraAI").string();
  const std::string token = folder + "/pelgrun-token";
  // The steps run as the other user and return 1 on the first failure, so 0 means that both the
  // folder and the token are really in place.
  ASSERT_EQ(testing::run_as_other_user([&] {
              if (::mkdir(folder.c_str(), 0755) != 0) return 1;
              int fd = ::open(token.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (fd < 0 || ::write(fd, "theirs", 6) != 6) return 1;
              return ::close(fd);
            }),
            0);
  Status trusted = check_service_data_folder(folder);
  ASSERT_FALSE(trusted.ok());
  // The folder is theirs too, but the parent is named: the path is judged from the top, and the
  // first folder that fails is reported.
  EXPECT_EQ(trusted.error().full(), "shared data folder " + folder + ": " + (dir / "pd").string() + " is owned by uid 65534");
  // The read makes the same check of the folders itself, so the planted token is refused even if
  // no start-up check came first.
  Result<std::string> read = read_shared_file(token);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().full(), (dir / "pd").string() + " is owned by uid 65534");
}

TEST(SharedFile, ReadRulesTable) {
  TempDir dir;
  const std::filesystem::path folder = dir / "VelmoraAI";
  ASSERT_TRUE(ensure_shared_folder(folder).ok());
  write_file(folder / "plain", "text");
  write_file(folder / "largest", std::string(4096, 'a'));
  write_file(folder / "elsewhere", "not this");
  // The target is an ordinary file in the same folder, so nothing but the link can be the reason
  // for refusing it.
  std::filesystem::create_symlink(folder / "elsewhere", folder / "linked");
  // It has no writer, so a plain blocking open for reading would hang here and the test would
  // never end.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(folder / "sub");
  {
    // Sparse: nothing of it is on disk, and nothing of it may be read.
    int fd = ::open((folder / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 536870912 bytes by its size against a limit of 4096, so the size alone must be enough to
    // refuse it.
    ASSERT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
    ::close(fd);
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    write_file(folder / "theirs", "their text");
    set_owner(folder / "theirs", kOtherUid, kOtherUid);
  }
  const std::string at = folder.string() + "/";
  struct Case {
    const char* file;
    std::string bytes;  // when it reads
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"plain", "text", ""},
      {"largest", std::string(4096, 'a'), ""},
      {"linked", "", at + "linked is a symbolic link"},
      {"fifo", "", at + "fifo is not a regular file"},
      {"sub", "", at + "sub is not a regular file"},
      {"sparse", "", at + "sparse is larger than 4096 bytes"},
  };
  if (root) cases.push_back({"theirs", "", at + "theirs is owned by uid 65534"});
  for (const Case& c : cases) {
    // The limit is inclusive: largest has exactly 4096 bytes and reads in full, and the check
    // after the table refuses it at 4095.
    Result<std::string> read = read_shared_file(folder / c.file, 4096);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.ok()) << c.file << ": " << read.error().full();
      EXPECT_EQ(*read, c.bytes) << c.file;
    } else {
      ASSERT_FALSE(read.ok()) << c.file;
      EXPECT_EQ(read.error().full(), c.refusal) << c.file;
    }
  }
  Result<std::string> over = read_shared_file(folder / "largest", 4095);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), at + "largest is larger than 4095 bytes");

  // Nothing there is not a failure for the readers that make what is missing.
  Result<std::optional<std::string>> missing = read_shared_file_if_present(folder / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A missing folder counts as a missing file too, so a first run before the folder exists is not
  // an error.
  Result<std::optional<std::string>> no_folder = read_shared_file_if_present(dir / "nowhere" / "file");
  ASSERT_TRUE(no_folder.ok());
  EXPECT_FALSE(no_folder->has_value());
  // The plain reader has no way to say that nothing is there, so for it the same missing file is a
  // failure.
  EXPECT_FALSE(read_shared_file(folder / "missing").ok());
}

}  // namespace
}  // namespace velmora::service
