// The drive folder mounted with FUSE: real programs read placeholders (which downloads them), remove
// and move them (which queues jobs), and a service that cannot be reached makes the read fail.
#include "platform/fuse/fuse_cloud_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/process_runner.h"
#include "core/src/digest/sha256.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/local_reconcile.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/remote_pull.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/provider/provider_world.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drive_service.h"
#include "tests/support/loopback_server.h"

namespace velmora::provider {
namespace {

using testing::ProviderWorld;
using velmora::testing::LoopbackServer;
using velmora::testing::RecordedRequest;

bool is_mounted(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  const std::string needle = " " + path.string() + " ";
  while (std::getline(mounts, line))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

std::string remote_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + size) % 251);
  return bytes;
}

using velmora::testing::eventually;

// The store hears of a download after the layer's verdict, which only a read of the file's end waits
// for: the waits follow it there.
// The bound is only a safety net against a product that never gets there, long enough for a loaded
// machine.
constexpr std::chrono::seconds kWaitLimit{60};

Result<ProcessOutput> run(std::string program, std::vector<std::string> args) {
  ProcessRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  request.timeout = std::chrono::seconds(20);  // only a broken mount would ever get near this
  return process_runner().run(request);
}

// pread through the mount: the bytes, or the error number.
std::variant<std::string, int> read_at(int fd, size_t count, off_t offset) {
  std::string bytes(count, '\0');
  ssize_t got = ::pread(fd, bytes.data(), count, offset);
  if (got < 0) return errno;
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

class FuseDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    fuse = std::make_shared<platform::FuseCloudFiles>(world.registration_folder(), backing());
    world.use_layer(fuse, ProviderSettings{std::chrono::milliseconds(2000)});
    world.keep_drive_session(server.url());
  }
  void TearDown() override {
    disconnect_provider(*world.state);
    world.use_layer(world.in_process);
    fuse.reset();
    // Whatever happened above, no mount outlives the test.
    if (is_mounted(world.drive_root())) {
      ADD_FAILURE() << "the drive folder was still mounted";
      ::umount2(world.drive_root().c_str(), MNT_DETACH);
    }
  }
  std::filesystem::path backing() const { return world.core->config.data_dir / "drive-backing"; }
  // big.bin, moved to renamed.bin in the backing folder while its download ran: the handle held open
  // on it reads the whole file, which stays fetched, and no download of it failed.
  void expect_whole_under_new_name(int held) {
    EXPECT_EQ(read_at(held, 10, 0), (std::variant<std::string, int>(std::string("helloworld"))));
    ::close(held);
    // The layer takes the mark away before the item's state turns: follow it to the state.
    EXPECT_TRUE(eventually([&] {
      return world.local_state("big") == core::LocalState::Hydrated &&
             !platform::has_attribute(backing() / "renamed.bin", platform::kDehydratedAttribute);
    }, kWaitLimit));
    EXPECT_EQ(velmora::testing::read_file(world.drive_root() / "renamed.bin"), "helloworld");
    EXPECT_EQ(world.log_count("FETCH_DATA failed"), 0u) << world.log_text();
  }
  size_t downloads_asked(const std::string& id) const {
    size_t asked = 0;
    for (const auto& request : server.requests()) asked += request.path == "/desktop/user/files/" + id + "/download";
    return asked;
  }
  // The provider started with big.bin held back after "hello": the file opened and its head read.
  int open_big_after_its_head() {
    if (auto failed = world.start()) {
      ADD_FAILURE() << *failed << world.log_text();
      return -1;
    }
    const int held = ::open((world.drive_root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0) << std::strerror(errno);
    if (held >= 0) {
      EXPECT_EQ(read_at(held, 5, 0), (std::variant<std::string, int>(std::string("hello"))));
    }
    return held;
  }
  void serve(const std::string& id, std::string bytes) {
    server.reply("POST", "/desktop/user/files/" + id + "/download", 200,
                 R"({"fileId":")" + id + R"(","fallbackAvailable":true,"fallbackBackendStream":"/stream/)" + id +
                     R"("})");
    server.reply("GET", "/stream/" + id, 200, std::move(bytes), "application/octet-stream");
  }

  ProviderWorld world;
  LoopbackServer server;
  std::shared_ptr<platform::FuseCloudFiles> fuse;
};

TEST_F(FuseDrive, CatOfAPlaceholderReturnsExactlyTheRemoteBytes) {
  const std::vector<size_t> sizes{0, 1, 4095, 4096, 4097, (1u << 20) + 1};
  velmora::testing::FakeDriveService service;
  world.keep_drive_session(service.base_url());
  world.add_folder("folder", std::nullopt, "Docs");
  for (size_t size : sizes) {
    const std::string id = "file-" + std::to_string(size);
    world.add_file(id, "folder", id + ".bin", static_cast<int64_t>(size));
    service.add_file({id, id + ".bin", "folder", remote_bytes(size)});
  }
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  ASSERT_TRUE(is_mounted(world.drive_root()));
  // The content lives outside the mounted folder.
  EXPECT_EQ(backing().string().rfind(world.drive_root().string(), 0), std::string::npos);

  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto path = world.drive_root() / "Docs" / ("file-" + std::to_string(size) + ".bin");
    EXPECT_EQ(std::filesystem::file_size(path), size);
    auto marks = platform::read_file_attributes(path, false);
    ASSERT_TRUE(marks.ok());
    EXPECT_TRUE(marks->placeholder);
    auto cat = run("cat", {path.string()});
    ASSERT_TRUE(cat.ok()) << cat.error().full();
    EXPECT_EQ(cat->exit_code, 0) << cat->stderr_bytes << world.log_text();
    EXPECT_TRUE(cat->stdout_bytes == remote_bytes(size));
    EXPECT_TRUE(eventually(
        [&] { return world.local_state("file-" + std::to_string(size)) == core::LocalState::Hydrated; }, kWaitLimit));
    // Still a placeholder after hydration, as the scan expects.
    EXPECT_TRUE(platform::read_file_attributes(path, false)->placeholder);
  }
  EXPECT_EQ(service.requests_to("/desktop/user/files/file-4097/download").size(), 1u);
  // A second read is served from the hydrated copy without asking the service again.
  auto again = run("cat", {(world.drive_root() / "Docs" / "file-4097.bin").string()});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->stdout_bytes == remote_bytes(4097));
  EXPECT_EQ(service.requests_to("/desktop/user/files/file-4097/download").size(), 1u);

  disconnect_provider(*world.state);
  EXPECT_FALSE(is_mounted(world.drive_root()));
}

// A listing names each entry's kind, as the backing folder holds it, so a program that walks the
// folder tells files from folders without asking for each entry's attributes: placeholders shown from
// the store, and what was written through the mount, alike.
TEST_F(FuseDrive, AListingNamesEachEntrysKind) {
  world.add_folder("docs", std::nullopt, "Docs");
  world.add_file("shown", std::nullopt, "shown.txt", 3);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  ASSERT_TRUE(is_mounted(world.drive_root()));
  std::filesystem::create_directory(world.drive_root() / "Made");
  velmora::testing::write_file(world.drive_root() / "written.txt", "abc");

  std::map<std::string, unsigned char> kinds;
  DIR* dir = ::opendir(world.drive_root().c_str());
  ASSERT_NE(dir, nullptr) << std::strerror(errno);
  while (struct dirent* entry = ::readdir(dir)) kinds[entry->d_name] = entry->d_type;
  ::closedir(dir);
  const std::pair<const char*, unsigned char> expected[] = {
      {"Docs", DT_DIR}, {"shown.txt", DT_REG}, {"Made", DT_DIR}, {"written.txt", DT_REG}};
  for (const auto& [name, kind] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(kinds.contains(name));
    EXPECT_EQ(static_cast<int>(kinds[name]), static_cast<int>(kind));
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The pull's own soft-trash and relay download go to the backing folder, never through the mount,
// so the provider takes none of them for the user's and queues nothing; what they make is private,
// as the mount reports it.
TEST_F(FuseDrive, ThePullsOwnChangesQueueNothingAndShowPrivate) {
  velmora::testing::FakeDriveService service;
  world.keep_drive_session(service.base_url());
  world.add_folder("docs", std::nullopt, "Docs");
  world.add_file("gone", "docs", "gone.txt", 4);
  world.add_file("keep", "docs", "keep.txt", 4);
  service.add_folder({"docs", "Docs"});
  service.add_folder({"n", "Nembra"});
  service.add_folder({"fi", "Files", "n"});
  service.add_file({"keep", "keep.txt", "docs", "kept"});
  service.add_file({"r1", "one.bin", "fi", "first", "nembra_relay", "none"});
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto root = world.drive_root();
  ASSERT_TRUE(is_mounted(root));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "Docs"), 0700u);
  EXPECT_EQ(mode_of(root / "Docs" / "keep.txt"), 0600u);
  // Written here, so its removal there sends it to the trash rather than just dropping a placeholder.
  velmora::testing::write_file(root / "Docs" / "gone.txt", "mine");

  auto pulled = core::pull_remote_tree(*world.core);
  ASSERT_TRUE(pulled.ok()) << pulled.error().full();
  EXPECT_TRUE(world.jobs().empty()) << world.jobs().size() << " jobs queued";
  EXPECT_FALSE(std::filesystem::exists(root / "Docs" / "gone.txt"));
  bool trashed = false;
  for (auto& entry : std::filesystem::directory_iterator(root / "Trash"))
    trashed = trashed || (entry.path().filename().string().ends_with("gone.txt") &&
                          velmora::testing::read_file(entry.path()) == "mine");
  EXPECT_TRUE(trashed);
  auto cat = run("cat", {(root / "Nembra" / "Files" / "one.bin").string()});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->stdout_bytes, "first");
  EXPECT_EQ(mode_of(root / "Nembra" / "Files" / "one.bin"), 0600u);
  EXPECT_EQ(mode_of(root / "Nembra"), 0700u);
}

// A backing file swapped for a link to a file outside the drive after it was opened once: the next
// open through the mount fails with ELOOP and never yields the outside bytes.
TEST_F(FuseDrive, ABackingFileSwappedForALinkIsNeverFollowed) {
  world.add_file("a", std::nullopt, "a.txt", 5);
  serve("a", "hello");
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto path = world.drive_root() / "a.txt";
  auto first = run("cat", {path.string()});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->stdout_bytes, "hello");

  const auto outside = world.env.folder() / "outside.txt";
  std::ofstream(outside) << "SECRET";
  std::filesystem::remove(backing() / "a.txt");
  std::filesystem::create_symlink(outside, backing() / "a.txt");
  // Without following a link itself, so whatever is followed is the mount's doing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  std::string got;
  if (fd >= 0) {
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) got.assign(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  EXPECT_LT(fd, 0) << "opened, read '" << got << "'";
  EXPECT_EQ(error, ELOOP) << std::strerror(error);
  EXPECT_EQ(got.find("SECRET"), std::string::npos);
}

TEST_F(FuseDrive, RmAndMvQueueJobs) {
  world.add_folder("folder", std::nullopt, "Docs");
  world.add_file("a", std::nullopt, "a.txt", 3);
  world.add_file("b", std::nullopt, "b.txt", 3);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto root = world.drive_root();

  auto removed = run("rm", {(root / "a.txt").string()});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->exit_code, 0) << removed->stderr_bytes;
  auto renamed = run("mv", {(root / "b.txt").string(), (root / "c.txt").string()});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->exit_code, 0) << renamed->stderr_bytes;
  // A move to another folder goes ahead without a rename job: the rename carries no folder, so the
  // scan sends the move.
  auto moved = run("mv", {(root / "c.txt").string(), (root / "Docs" / "c.txt").string()});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->exit_code, 0) << moved->stderr_bytes;

  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "Docs" / "c.txt"));
  auto jobs = world.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].type, core::MutationType::Delete);
  EXPECT_EQ(jobs[0].item_id, std::optional<std::string>("a"));
  EXPECT_EQ(jobs[0].local_path, (root / "a.txt").string());
  EXPECT_EQ(jobs[1].type, core::MutationType::Rename);
  EXPECT_EQ(jobs[1].item_id, std::optional<std::string>("b"));
  EXPECT_EQ(jobs[1].remote_name, std::optional<std::string>("c.txt"));
  EXPECT_EQ(jobs[1].local_path, (root / "c.txt").string());

  // The user's own files are theirs: written, renamed and removed through the mount without jobs.
  velmora::testing::write_file(root / "mine.txt", "mine");
  ASSERT_EQ(run("mv", {(root / "mine.txt").string(), (root / "ours.txt").string()})->exit_code, 0);
  EXPECT_EQ(velmora::testing::read_file(root / "ours.txt"), "mine");
  ASSERT_EQ(run("rm", {(root / "ours.txt").string()})->exit_code, 0);
  EXPECT_EQ(world.jobs().size(), 2u);
}

TEST_F(FuseDrive, UnreachableServiceMakesTheReadFailNotHang) {
  world.add_file("a", std::nullopt, "a.txt", 3);
  LoopbackServer* gone = new LoopbackServer;
  world.keep_drive_session(gone->url());
  delete gone;
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  auto cat = run("cat", {(world.drive_root() / "a.txt").string()});
  ASSERT_TRUE(cat.ok()) << cat.error().full();
  EXPECT_NE(cat->exit_code, 0);
  EXPECT_EQ(cat->stdout_bytes, "");
  EXPECT_NE(world.log_text().find("FETCH_DATA failed"), std::string::npos);
  EXPECT_EQ(world.local_state("a"), core::LocalState::Error);
}

TEST_F(FuseDrive, AKilledReaderCancelsItsDownload) {
  world.add_file("slow", std::nullopt, "slow.bin", 1 << 20);
  server.reply("POST", "/desktop/user/files/slow/download", 200,
               R"({"fileId":"slow","fallbackAvailable":true,"fallbackBackendStream":"/slow"})");
  std::atomic<bool> client_gone{false};
  server.on("GET", "/slow", [&](const RecordedRequest&, httplib::Response& reply) {
    reply.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!sink.write("x", 1)) {
        client_gone = true;
        return false;
      }
      return true;
    });
  });
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  ProcessRequest request;
  request.program = "cat";
  request.args = {(world.drive_root() / "slow.bin").string()};
  auto trickling = [&] {
    for (const auto& seen : server.requests())
      if (seen.method == "GET" && seen.path == "/slow") return true;
    return false;
  };
  // The reader must be killed while its download trickles; a loaded machine can keep it from
  // reaching the file before any fixed time-out, so a reader killed before that runs again with
  // twice the time-out.
  for (auto timeout = std::chrono::milliseconds(300); !trickling() && timeout <= std::chrono::seconds(20); timeout *= 2) {
    request.timeout = timeout;
    auto cat = process_runner().run(request);
    ASSERT_FALSE(cat.ok());  // killed at its time-out
  }
  ASSERT_TRUE(trickling());
  EXPECT_TRUE(eventually([&] { return client_gone.load(); }, kWaitLimit))
      << "the service still sends to the killed reader";
  EXPECT_TRUE(eventually([&] { return world.log_count("FETCH_DATA failed") > 0; }, kWaitLimit)) << world.log_text();
  EXPECT_NE(world.log_text().find("download cancelled"), std::string::npos) << world.log_text();
}

TEST_F(FuseDrive, WhileAReadWaitsForItsDownloadTheMountKeepsAnswering) {
  world.add_file("slow", std::nullopt, "slow.bin", 4);
  world.add_file("quick", std::nullopt, "quick.bin", 5);
  serve("quick", "quick");
  server.reply("POST", "/desktop/user/files/slow/download", 200,
               R"({"fileId":"slow","fallbackAvailable":true,"fallbackBackendStream":"/slow"})");
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false, release = false;
  server.on("GET", "/slow", [&](const RecordedRequest&, httplib::Response& reply) {
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    reply.set_content("slow", "application/octet-stream");
  });
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  Result<ProcessOutput> slow = Error("not run");
  std::thread reader([&] { slow = run("cat", {(world.drive_root() / "slow.bin").string()}); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; }));
  }
  // One open waits for its download; listing, reading another placeholder and removing a file of
  // the user's still go through.
  auto listed = run("ls", {world.drive_root().string()});
  auto quick = run("cat", {(world.drive_root() / "quick.bin").string()});
  velmora::testing::write_file(world.drive_root() / "mine.txt", "x");
  auto removed = run("rm", {(world.drive_root() / "mine.txt").string()});
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  reader.join();
  ASSERT_TRUE(listed.ok() && quick.ok() && removed.ok());
  // The relay folder made before the mount was carried into the backing folder.
  EXPECT_EQ(listed->stdout_bytes, "Nembra\nquick.bin\nslow.bin\n");
  EXPECT_EQ(quick->stdout_bytes, "quick");
  EXPECT_EQ(removed->exit_code, 0);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->stdout_bytes, "slow");
}

TEST_F(FuseDrive, AMountLeftByAKilledProgramIsDetachedFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a dead mount by hand needs root";
  std::filesystem::create_directories(world.drive_root());
  // A FUSE mount whose server is gone: mounted on a /dev/fuse descriptor that is then closed.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount("dead", world.drive_root().c_str(), "fuse.dead", MS_NOSUID | MS_NODEV, options.c_str()), 0);
  ::close(fd);
  std::error_code ec;
  (void)std::filesystem::status(world.drive_root(), ec);
  ASSERT_EQ(ec.value(), ENOTCONN);

  world.add_file("a", std::nullopt, "a.txt", 3);
  serve("a", "abc");
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  auto cat = run("cat", {(world.drive_root() / "a.txt").string()});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->stdout_bytes, "abc");
}

// A file whose stream sends its first part, then holds until the test lets it go on (with the rest,
// or by breaking off). The server's handler may outlive this value, so what they share is shared.
class HeldStream {
 public:
  enum class Then { Rest, BreakOff };
  HeldStream(LoopbackServer& server, const std::string& id, std::string first, std::string rest, Then then) {
    server.reply("POST", "/desktop/user/files/" + id + "/download", 200,
                 R"({"fileId":")" + id + R"(","fallbackAvailable":true,"fallbackBackendStream":"/held/)" + id + R"("})");
    server.on("GET", "/held/" + id, [gate = gate_, first, rest, then](const RecordedRequest&, httplib::Response& reply) {
      reply.set_chunked_content_provider("application/octet-stream", [=](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(first.data(), first.size());
        {
          std::unique_lock lock(gate->mutex);
          gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
        }
        if (then == Then::BreakOff) return false;
        if (offset < first.size() + rest.size()) return sink.write(rest.data(), rest.size());
        sink.done();
        return true;
      });
    });
  }
  ~HeldStream() { release(); }
  void release() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A top-level file as the service lists it, with the digest it lists.
bool add_listed_file(ProviderWorld& world, const std::string& id, const std::string& name, int64_t size,
                     const std::string& sha256) {
  core::KossamFile file;
  file.id = id;
  file.display_name = name;
  file.size_bytes = size;
  file.sha256 = sha256;
  return core::upsert_file_item(world.core->database, std::span(&file, 1)).ok() &&
         core::rebuild_relative_paths(world.core->database).ok();
}

TEST_F(FuseDrive, TheFirstBytesAreReadBeforeTheRestArrives) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto path = world.drive_root() / "big.bin";
  // Held open throughout, so no reader's close gives the download up.
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  // An open and a read of what has arrived return while the service still holds the rest back.
  auto head = run("dd", {"if=" + path.string(), "bs=5", "count=1", "status=none"});
  ASSERT_TRUE(head.ok()) << head.error().full();
  EXPECT_EQ(head->exit_code, 0) << head->stderr_bytes;
  EXPECT_EQ(head->stdout_bytes, "hello");
  EXPECT_NE(world.local_state("big"), core::LocalState::Hydrated);
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  // A read past what has arrived waits for it.
  Result<ProcessOutput> whole = Error("not run");
  std::thread reader([&] { whole = run("cat", {path.string()}); });
  stream.release();
  reader.join();
  ASSERT_TRUE(whole.ok()) << whole.error().full();
  EXPECT_EQ(whole->stdout_bytes, "helloworld");
  EXPECT_EQ(std::get<std::string>(read_at(held, 10, 0)), "helloworld");
  ::close(held);
  EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Hydrated; }, kWaitLimit));
  EXPECT_FALSE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  // One download served both readers.
  EXPECT_EQ(downloads_asked("big"), 1u);
}

// The stream holds after exactly "hello": reads whose last byte is the first one still held return
// only once it has arrived, and with every byte they asked for. A read that stopped waiting one byte
// short would read that byte before it is written only by chance, so every such range is read by
// several readers at once.
TEST_F(FuseDrive, AReadWhoseLastByteHasNotArrivedWaitsForIt) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  const int held = open_big_after_its_head();
  ASSERT_GE(held, 0);
  struct Read {
    size_t count;
    off_t offset;
    std::string expected;
    std::variant<std::string, int> got;
    bool after_release = false;
  };
  std::vector<Read> reads;
  for (int reader = 0; reader < 3; ++reader)
    for (off_t offset = 0; offset <= 5; ++offset)
      reads.push_back({static_cast<size_t>(6 - offset), offset, std::string("hellow").substr(offset), {}});
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int done = 0;
  std::vector<std::thread> readers;
  for (auto& read : reads) {
    readers.emplace_back([&] {
      auto got = read_at(held, read.count, read.offset);
      std::lock_guard lock(mutex);
      read.got = std::move(got);
      read.after_release = released;
      ++done;
      changed.notify_all();
    });
  }
  {
    // A read that returns early does so at once; give it the chance before the rest comes.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return done > 0; });
    released = true;
  }
  stream.release();
  for (auto& reader : readers) reader.join();
  for (const auto& read : reads) {
    SCOPED_TRACE(std::to_string(read.count) + " at " + std::to_string(read.offset));
    EXPECT_TRUE(read.after_release) << "the read returned before its last byte arrived";
    EXPECT_EQ(read.got, (std::variant<std::string, int>(read.expected)));
  }
  ::close(held);
  EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Hydrated; }, kWaitLimit));
  EXPECT_EQ(downloads_asked("big"), 1u);
}

// The sync moves an entry in the backing folder (it follows a rename made there) while a reader's
// download of it runs: a read under the new name joins that download, so no second one writes into
// the same file, and neither's verdict undoes the other's.
TEST_F(FuseDrive, AnEntryRenamedWhileItsDownloadRunsIsFetchedOnce) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  const int held = open_big_after_its_head();
  ASSERT_GE(held, 0);
  std::filesystem::rename(backing() / "big.bin", backing() / "renamed.bin");
  std::string whole;
  std::thread reader([&] { whole = velmora::testing::read_file(world.drive_root() / "renamed.bin"); });
  stream.release();
  reader.join();
  EXPECT_EQ(whole, "helloworld");
  expect_whole_under_new_name(held);
  EXPECT_EQ(downloads_asked("big"), 1u);
}

// The sync renames an entry while its download runs and the refresh shows another item under the old
// name: reading that one leaves the first download alone, so it never gives up (and drops) the bytes
// of the file now under the new name.
TEST_F(FuseDrive, ANewEntryUnderTheNameOfOneRenamedWhileItsDownloadRunsLeavesThatDownloadAlone) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  const int held = open_big_after_its_head();
  ASSERT_GE(held, 0);
  std::filesystem::rename(backing() / "big.bin", backing() / "renamed.bin");
  world.add_file("big", std::nullopt, "renamed.bin", 10);
  world.add_file("other", std::nullopt, "big.bin", 5);
  serve("other", "fresh");
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  EXPECT_EQ(velmora::testing::read_file(world.drive_root() / "big.bin"), "fresh");
  stream.release();
  expect_whole_under_new_name(held);
}

TEST_F(FuseDrive, AReadWaitingForADownloadThatFailsGetsAnIoError) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "", HeldStream::Then::BreakOff);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const int fd = ::open((world.drive_root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(std::get<std::string>(read_at(fd, 5, 0)), "hello");
  std::variant<std::string, int> rest;
  std::thread reader([&] { rest = read_at(fd, 5, 5); });
  stream.release();
  reader.join();
  EXPECT_EQ(rest, (std::variant<std::string, int>(EIO)));
  // Later reads fail as well, and the file stays to be fetched again.
  EXPECT_EQ(read_at(fd, 5, 0), (std::variant<std::string, int>(EIO)));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Error; }, kWaitLimit));
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  EXPECT_EQ(world.log_count("FETCH_DATA failed"), 1u) << world.log_text();
}

// The content folder on a file system with less room than the file: the download's write fails, the
// read through the mount gets an error (never other bytes than the service's), nothing of the file
// stays on the disk, it is not counted as fetched, and the next scan sends nothing.
TEST_F(FuseDrive, AFileLargerThanTheRoomLeftFailsItsReadAndStaysToBeFetched) {
  std::filesystem::create_directories(backing());
  if (::mount("kossam-test", backing().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{backing()};
  const size_t size = 6u << 20;
  velmora::testing::FakeDriveService service;
  world.keep_drive_session(service.base_url());
  ASSERT_TRUE(add_listed_file(world, "big", "big.bin", static_cast<int64_t>(size), core::sha256_hex(remote_bytes(size))));
  service.add_file({"big", "big.bin", std::nullopt, remote_bytes(size)});
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto path = world.drive_root() / "big.bin";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto cat = run("cat", {path.string()});
    ASSERT_TRUE(cat.ok()) << cat.error().full();
    EXPECT_NE(cat->exit_code, 0);
    EXPECT_TRUE(cat->stderr_bytes.find("Input/output error") != std::string::npos ||
                cat->stderr_bytes.find("No space left on device") != std::string::npos)
        << cat->stderr_bytes;
    EXPECT_LT(cat->stdout_bytes.size(), size);
    EXPECT_TRUE(remote_bytes(size).starts_with(cat->stdout_bytes)) << cat->stdout_bytes.size() << " bytes read";
    EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Error; }, kWaitLimit));
  }
  // The status says so at once, with the reason, where it said up to date before.
  const std::string told =
      "Kossam could not fetch 1 files: big.bin. The disk is full: free some space on this computer, then open them again.";
  auto status = [&] { return world.core->with_state([](core::CoreState& s) { return std::pair{s.sync_state, s.message}; }); };
  EXPECT_TRUE(eventually([&] { return status() == std::pair{core::SyncState::Error, told}; }, kWaitLimit))
      << status().second;
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  struct stat st {};
  ASSERT_EQ(::stat((backing() / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(size));
  EXPECT_EQ(st.st_blocks, 0);
  ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
  EXPECT_TRUE(world.jobs().empty()) << world.jobs().size() << " jobs queued";
}

TEST_F(FuseDrive, BytesThatFailTheDigestAreDroppedAndLaterReadsFail) {
  const std::string expected = core::sha256_hex("something else");
  ASSERT_TRUE(add_listed_file(world, "big", "big.bin", 10, expected));
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const int fd = ::open((world.drive_root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Read before the verdict: these bytes later fail.
  EXPECT_EQ(std::get<std::string>(read_at(fd, 5, 0)), "hello");
  stream.release();
  // The item's state turns before the layer has dropped the bytes: follow it to the drop.
  EXPECT_TRUE(eventually([&] {
    return world.local_state("big") == core::LocalState::Error &&
           velmora::testing::read_file(backing() / "big.bin") == std::string(10, '\0');
  }, kWaitLimit));
  EXPECT_EQ(read_at(fd, 5, 5), (std::variant<std::string, int>(EIO)));
  ::close(fd);
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  EXPECT_EQ(velmora::testing::read_file(backing() / "big.bin"), std::string(10, '\0'));
  const std::string log = world.log_text();
  EXPECT_NE(log.find("Kossam file download has the wrong digest: received SHA-256 " + core::sha256_hex("helloworld") +
                     ", expected " + expected),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("drive-token-secret"), std::string::npos);
}

TEST_F(FuseDrive, ClosingTheLastHandleBeforeTheRestArrivesCancelsTheDownload) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  auto head = run("dd", {"if=" + (world.drive_root() / "big.bin").string(), "bs=5", "count=1", "status=none"});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->stdout_bytes, "hello");
  // dd has closed the file: the download stops while the service still holds the rest.
  EXPECT_TRUE(eventually([&] { return world.log_count("FETCH_DATA failed") == 1; }, kWaitLimit));
  EXPECT_NE(world.log_text().find("err=read Kossam file bytes: download cancelled"), std::string::npos)
      << world.log_text();
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
}

// A sign-out or a quit unmounts while a reader holds a file that still comes down: the unmount returns
// once the fetch has given up and written its last line, so nothing of it runs on into a provider
// state or a process that is going away, and the reader's handle keeps no mount behind.
TEST_F(FuseDrive, AnUnmountDuringADownloadReturnsOnceTheFetchHas) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  const int held = open_big_after_its_head();
  ASSERT_GE(held, 0);
  disconnect_provider(*world.state);
  EXPECT_EQ(world.log_count("FETCH_DATA failed"), 1u) << world.log_text();
  EXPECT_NE(world.log_text().find("err=read Kossam file bytes: download cancelled"), std::string::npos)
      << world.log_text();
  EXPECT_FALSE(is_mounted(world.drive_root()));
  ::close(held);
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
}

// A program that replaces a file (an open with O_TRUNC, or truncate(2) to 0 and a write) while a
// reader's download of it is under way: the download ends first, so it never writes into, or judges
// and drops, the new bytes.
class FuseDriveReplacedWhileFetched : public FuseDrive, public ::testing::WithParamInterface<bool> {};

TEST_P(FuseDriveReplacedWhileFetched, AnOpenThatReplacesAFileComesAfterTheDownloadUnderWay) {
  const bool truncate_first = GetParam();
  ASSERT_TRUE(add_listed_file(world, "big", "big.bin", 10, core::sha256_hex("helloworld")));
  HeldStream stream(server, "big", "hello", "world", HeldStream::Then::Rest);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto path = world.drive_root() / "big.bin";
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  EXPECT_EQ(std::get<std::string>(read_at(held, 5, 0)), "hello");
  std::atomic<bool> written = false;
  std::thread writer([&] {
    if (truncate_first) {
      EXPECT_EQ(::truncate(path.c_str(), 0), 0) << std::strerror(errno);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, "mine", 4), 4);
      ::close(fd);
    } else {
      velmora::testing::write_file(path, "mine");
    }
    written = true;
  });
  // Give a replacing open that does not wait the chance to finish while the service still holds
  // the rest back; one that waits cannot.
  for (int i = 0; i < 50 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(written) << "the replacing open went ahead while the download was under way";
  stream.release();
  writer.join();
  ::close(held);
  EXPECT_EQ(velmora::testing::read_file(backing() / "big.bin"), "mine");
  EXPECT_FALSE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  EXPECT_EQ(velmora::testing::read_file(path), "mine");
}

INSTANTIATE_TEST_SUITE_P(Replaced, FuseDriveReplacedWhileFetched, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TruncatedToZeroThenWritten" : "TruncatingOpen"; });

// The sync drops a file's content for a newer version while a reader's download of the earlier one
// is under way: that download's verdict leaves the new mark, and the next read fetches the new bytes.
// Whether the earlier download then gets all its bytes or breaks off, it is of a version nobody wants
// any more: no file is left unfetched for the status to name.
void PrintTo(HeldStream::Then then, std::ostream* os) { *os << static_cast<int>(then); }

class FuseDriveEarlierDownload : public FuseDrive, public ::testing::WithParamInterface<HeldStream::Then> {};

TEST_P(FuseDriveEarlierDownload, ADownloadOfTheEarlierVersionLeavesTheNewVersionToBeFetched) {
  world.add_file("big", std::nullopt, "big.bin", 10);
  HeldStream stream(server, "big", "hello", "world", GetParam());
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto path = world.drive_root() / "big.bin";
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  EXPECT_EQ(std::get<std::string>(read_at(held, 5, 0)), "hello");
  auto folder = FolderHandle::open(backing());
  ASSERT_TRUE(folder.ok()) << folder.error().full();
  ASSERT_TRUE(core::drop_local_content(*folder, "big.bin", 10, *core::read_local_stamp(*folder, "big.bin")).ok());
  serve("big", "HELLOWORLD");
  stream.release();
  EXPECT_TRUE(eventually([&] { return world.log_count("FETCH_DATA failed") == 1; }, kWaitLimit)) << world.log_text();
  // A broken-off fetch logs first and takes its failure back once the layer refused it: wait for that.
  EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Placeholder; }, kWaitLimit))
      << "the status would name it as not fetched";
  ::close(held);
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  EXPECT_EQ(velmora::testing::read_file(path), "HELLOWORLD");
}

INSTANTIATE_TEST_SUITE_P(Held, FuseDriveEarlierDownload,
                         ::testing::Values(HeldStream::Then::Rest, HeldStream::Then::BreakOff),
                         [](const auto& info) { return info.param == HeldStream::Then::Rest ? "AllBytesCame" : "BrokeOff"; });

// The service lists a new version (of the same size, or shorter) of a file shown here and read: the pull
// gives the entry a new mark, so a download of the earlier version never stands as the file, the next
// read gets the new bytes, and nothing is taken for an edit here. The earlier download is under way at
// the pull (with a pull agreed on the placeholder before it was read, or none), or ended before it while
// nothing had agreed on the placeholder yet. What that download wrote after the new mark goes with its
// refusal: before any read the entry shows the new version's size and holds nothing.
// Nothing of the file is here then, and the store says so: should the service delete the file before
// any read, the placeholder goes, and the Trash gets no stand-in that could never be read.
enum class Relisted { WhileDownloading, WhileDownloadingAgreedBefore, FetchedBefore };
enum class ThenThere { Kept, Deleted };
enum class NewVersion { SameSize, Shorter };

void PrintTo(Relisted when, std::ostream* os) { *os << static_cast<int>(when); }
void PrintTo(ThenThere then, std::ostream* os) { *os << static_cast<int>(then); }
void PrintTo(NewVersion version, std::ostream* os) { *os << static_cast<int>(version); }

class FuseDriveRelisted
    : public FuseDrive, public ::testing::WithParamInterface<std::tuple<Relisted, ThenThere, NewVersion>> {};

TEST_P(FuseDriveRelisted, APullOfANewVersionLeavesTheNewOneToBeFetched) {
  const Relisted when = std::get<0>(GetParam());
  const ThenThere then_there = std::get<1>(GetParam());
  const std::string newer = std::get<2>(GetParam()) == NewVersion::Shorter ? "HOWDY" : "HELLOWORLD";
  velmora::testing::FakeDriveService service;
  world.keep_drive_session(service.base_url());
  ASSERT_TRUE(add_listed_file(world, "big", "big.bin", 10, core::sha256_hex("helloworld")));
  service.add_file({"big", "big.bin", std::nullopt, "helloworld"});
  service.offer_signed_download(false);
  // The first stream sends the earlier version's head and holds the rest back; later ones send what
  // the service holds then.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto state = std::make_shared<std::pair<int, bool>>(0, false);  // streams asked, released
  service.on("GET", "/desktop/user/files/big/stream", [&service, gate, state](const RecordedRequest&,
                                                                             httplib::Response& reply) {
    int asked;
    {
      std::lock_guard lock(gate->first);
      asked = ++state->first;
      gate->second.notify_all();
    }
    if (asked > 1) {
      reply.set_content(service.files().at(0).content, "application/octet-stream");
      return;
    }
    reply.set_chunked_content_provider("application/octet-stream", [gate, state](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("hello", 5);
      {
        std::unique_lock lock(gate->first);
        gate->second.wait_for(lock, std::chrono::seconds(10), [&] { return state->second; });
      }
      if (offset < 10) return sink.write("world", 5);
      sink.done();
      return true;
    });
  });
  const auto release = [&] {
    std::lock_guard lock(gate->first);
    state->second = true;
    gate->second.notify_all();
  };
  if (when == Relisted::WhileDownloadingAgreedBefore) {
    ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
    auto pulled = core::pull_remote_tree(*world.core);
    ASSERT_TRUE(pulled.ok()) << pulled.error().full();
    auto item = core::read_item(world.core->database, world.drive_root(), "big");
    ASSERT_TRUE(item.ok() && *item && (*item)->has_agreed_state());
  }
  const int held = open_big_after_its_head();
  ASSERT_GE(held, 0);
  if (when == Relisted::FetchedBefore) {
    release();
    // The layer takes the mark away before the item's state turns: follow it to the state.
    EXPECT_TRUE(eventually([&] {
      return world.local_state("big") == core::LocalState::Hydrated &&
             !platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute);
    }, kWaitLimit));
  }
  service.set_content("big", newer);
  auto pulled = core::pull_remote_tree(*world.core);
  ASSERT_TRUE(pulled.ok()) << pulled.error().full();
  release();
  const size_t failed = when == Relisted::FetchedBefore ? 0 : 1;
  EXPECT_TRUE(eventually([&] { return world.log_count("FETCH_DATA failed") == failed; }, kWaitLimit))
      << world.log_text();
  ::close(held);
  EXPECT_TRUE(platform::has_attribute(backing() / "big.bin", platform::kDehydratedAttribute));
  // A failed download's bytes go with its refusal, which follows the log line.
  EXPECT_TRUE(eventually([&] { return core::is_unhydrated_placeholder(backing() / "big.bin"); }, kWaitLimit))
      << "bytes of the earlier version stayed";
  struct stat shown {};
  ASSERT_EQ(::stat((world.drive_root() / "big.bin").c_str(), &shown), 0) << std::strerror(errno);
  EXPECT_EQ(shown.st_size, static_cast<off_t>(newer.size()));
  if (then_there == ThenThere::Deleted) {
    // The earlier download's record follows its verdict, which the reader may hear of first.
    EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Placeholder; }, kWaitLimit));
    service.remove_file("big");
    auto deleted = core::pull_remote_tree(*world.core);
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();
    EXPECT_FALSE(std::filesystem::exists(world.drive_root() / "big.bin"));
    // Listed where it lies: a stand-in read through the mount would be fetched, or fail to be.
    std::vector<std::string> trashed;
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator(backing() / "Trash", none))
      trashed.push_back(entry.path().filename().string());
    EXPECT_TRUE(trashed.empty()) << ::testing::PrintToString(trashed);
    EXPECT_EQ(world.log_count("FETCH_DATA failed"), failed) << world.log_text();
    return;
  }
  EXPECT_EQ(velmora::testing::read_file(world.drive_root() / "big.bin"), newer);
  EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Hydrated; }, kWaitLimit));
  EXPECT_EQ(world.log_count("FETCH_DATA failed"), failed) << world.log_text();
  // Nothing here differs from what the service holds: nothing to send.
  ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
  for (const auto& job : world.jobs())
    ADD_FAILURE() << "queued " << core::mutation_type_text(job.type) << " " << job.local_path << " "
                  << job.item_id.value_or("-");
}

INSTANTIATE_TEST_SUITE_P(Earlier, FuseDriveRelisted,
                         ::testing::Combine(::testing::Values(Relisted::WhileDownloading,
                                                              Relisted::WhileDownloadingAgreedBefore,
                                                              Relisted::FetchedBefore),
                                            ::testing::Values(ThenThere::Kept, ThenThere::Deleted),
                                            ::testing::Values(NewVersion::SameSize, NewVersion::Shorter)),
                         [](const auto& info) {
                           std::string name;
                           switch (std::get<0>(info.param)) {
                             case Relisted::WhileDownloading: name = "WhileDownloading"; break;
                             case Relisted::WhileDownloadingAgreedBefore: name = "WhileDownloadingAgreedBefore"; break;
                             case Relisted::FetchedBefore: name = "FetchedBefore"; break;
                           }
                           return name + (std::get<1>(info.param) == ThenThere::Deleted ? "ThenDeletedThere" : "") +
                                  (std::get<2>(info.param) == NewVersion::Shorter ? "Shorter" : "");
                         });

// A file read through the mount (its pages cached and, at the second open, kept) then changes: the
// next open and read through the mount returns the new bytes, whichever way the change came. The
// sync's own changes reach the backing folder without the kernel hearing of them, and some keep the
// size and modification time. The clock stands well past the file's change time, so the mount trusts
// what it recorded and keeps the cached pages wherever nothing changed.
// A handle opened before a replacement still reads the file it opened, and the pages it fills then
// are never taken for the new file's.
enum class ContentChange {
  PulledNewVersion,
  PulledNewVersionOfOneAgreedOnBeforeItsFirstRead,
  RewrittenInPlaceSameTimes,
  ReplacedByRenameSameTimes,
  ReplacedWhileAnEarlierHandleReads,
  WrittenThroughMount
};

void PrintTo(ContentChange change, std::ostream* os) { *os << static_cast<int>(change); }

class FuseDriveContentChange : public FuseDrive, public ::testing::WithParamInterface<ContentChange> {
 protected:
  // Members, so the clock outlives TearDown and every mount thread that reads it.
  ManualClock later{std::chrono::system_clock::now() + std::chrono::minutes(1)};
  ScopedTime time{&later};
};

TEST_P(FuseDriveContentChange, TheNextReadThroughTheMountSeesTheNewBytes) {
  const ContentChange change = GetParam();
  velmora::testing::FakeDriveService service;
  world.keep_drive_session(service.base_url());
  ASSERT_TRUE(add_listed_file(world, "doc", "doc.txt", 10, core::sha256_hex("helloworld")));
  service.add_file({"doc", "doc.txt", std::nullopt, "helloworld"});
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  if (change == ContentChange::PulledNewVersionOfOneAgreedOnBeforeItsFirstRead) {
    auto pulled = core::pull_remote_tree(*world.core);
    ASSERT_TRUE(pulled.ok()) << pulled.error().full();
    auto item = core::read_item(world.core->database, world.drive_root(), "doc");
    ASSERT_TRUE(item.ok() && *item && (*item)->has_agreed_state());
  }
  const auto path = world.drive_root() / "doc.txt";
  const auto backing_file = backing() / "doc.txt";
  EXPECT_EQ(velmora::testing::read_file(path), "helloworld");
  ASSERT_TRUE(
      eventually([&] { return !platform::has_attribute(backing_file, platform::kDehydratedAttribute); }, kWaitLimit));
  // Twice: the second open keeps what the first cached.
  EXPECT_EQ(velmora::testing::read_file(path), "helloworld");
  EXPECT_EQ(velmora::testing::read_file(path), "helloworld");

  struct stat before {};
  ASSERT_EQ(::stat(backing_file.c_str(), &before), 0);
  const struct timespec same_times[2] = {before.st_atim, before.st_mtim};
  std::string expected = "HELLOWORLD";
  int earlier = -1;
  switch (change) {
    case ContentChange::PulledNewVersion:
    case ContentChange::PulledNewVersionOfOneAgreedOnBeforeItsFirstRead: {
      service.set_content("doc", "HELLOWORLD");
      auto again = core::pull_remote_tree(*world.core);
      ASSERT_TRUE(again.ok()) << again.error().full();
      break;
    }
    case ContentChange::RewrittenInPlaceSameTimes: {
      const int fd = ::open(backing_file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "HELLOWORLD", 10, 0), 10);
      ASSERT_EQ(::futimens(fd, same_times), 0);
      ::close(fd);
      break;
    }
    case ContentChange::ReplacedByRenameSameTimes: {
      const auto temporary = backing() / ".doc.txt.part";
      velmora::testing::write_file(temporary, "HELLOWORLD");
      ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), same_times, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(::rename(temporary.c_str(), backing_file.c_str()), 0);
      break;
    }
    case ContentChange::ReplacedWhileAnEarlierHandleReads: {
      earlier = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(earlier, 0) << std::strerror(errno);
      const auto temporary = backing() / ".doc.txt.part";
      velmora::testing::write_file(temporary, "HELLOWORLD");
      ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), same_times, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(::rename(temporary.c_str(), backing_file.c_str()), 0);
      // An open of the new file drops the cached pages and reads nothing; the earlier handle then
      // reads its own file into them.
      const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(opened, 0) << std::strerror(errno);
      ::close(opened);
      EXPECT_EQ(read_at(earlier, 10, 0), (std::variant<std::string, int>(std::string("helloworld"))));
      break;
    }
    case ContentChange::WrittenThroughMount: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(fd, "HELLO", 5, 0), 5);
      ::close(fd);
      expected = "HELLOworld";
      break;
    }
  }
  EXPECT_EQ(velmora::testing::read_file(path), expected) << world.log_text();
  // And it stays so once the new bytes are the ones cached.
  EXPECT_EQ(velmora::testing::read_file(path), expected);
  if (earlier >= 0) {
    ::close(earlier);
    EXPECT_EQ(velmora::testing::read_file(path), expected);
    EXPECT_EQ(velmora::testing::read_file(path), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cached, FuseDriveContentChange,
                         ::testing::Values(ContentChange::PulledNewVersion,
                                           ContentChange::PulledNewVersionOfOneAgreedOnBeforeItsFirstRead,
                                           ContentChange::RewrittenInPlaceSameTimes,
                                           ContentChange::ReplacedByRenameSameTimes,
                                           ContentChange::ReplacedWhileAnEarlierHandleReads,
                                           ContentChange::WrittenThroughMount),
                         [](const auto& info) {
                           switch (info.param) {
                             case ContentChange::PulledNewVersion: return "PulledNewVersion";
                             case ContentChange::PulledNewVersionOfOneAgreedOnBeforeItsFirstRead:
                               return "PulledNewVersionOfOneAgreedOnBeforeItsFirstRead";
                             case ContentChange::RewrittenInPlaceSameTimes: return "RewrittenInPlaceSameTimes";
                             case ContentChange::ReplacedByRenameSameTimes: return "ReplacedByRenameSameTimes";
                             case ContentChange::ReplacedWhileAnEarlierHandleReads:
                               return "ReplacedWhileAnEarlierHandleReads";
                             case ContentChange::WrittenThroughMount: return "WrittenThroughMount";
                           }
                           return "";
                         });

// Reads larger than one request of the mount, at offsets off the page size and across the end, get
// exactly the remote bytes, both while the file streams in and once it is whole.
TEST_F(FuseDrive, LargeReadsAtAnyOffsetGetExactlyTheRemoteBytes) {
  const size_t size = (3u << 20) + 123;
  const std::string bytes = remote_bytes(size);
  world.add_file("big", std::nullopt, "big.bin", static_cast<int64_t>(size));
  HeldStream stream(server, "big", bytes.substr(0, 1u << 20), bytes.substr(1u << 20), HeldStream::Then::Rest);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  int fd = ::open((world.drive_root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(std::get<std::string>(read_at(fd, (1u << 20) - 5, 3)), bytes.substr(3, (1u << 20) - 5));
  stream.release();
  const struct {
    size_t count;
    off_t offset;
  } reads[] = {{(1u << 20) + 7, 4099}, {600 * 1024, 1u << 20}, {2u << 20, static_cast<off_t>(size) - 1000},
               {1u << 20, 0}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& read : reads) {
      SCOPED_TRACE(std::to_string(pass) + " " + std::to_string(read.offset));
      const auto got = read_at(fd, read.count, read.offset);
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<int>(got);
      EXPECT_TRUE(std::get<std::string>(got) == bytes.substr(static_cast<size_t>(read.offset), read.count));
    }
    if (pass == 0) {
      // Once more from a handle opened on the whole file.
      EXPECT_TRUE(eventually([&] { return world.local_state("big") == core::LocalState::Hydrated; }, kWaitLimit));
      ::close(fd);
      ASSERT_GE(fd = ::open((world.drive_root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC), 0);
    }
  }
  ::close(fd);
}

// A first read needs nothing the database's writer holds: a write can wait a long time for the disk
// (another file's flush) and the reader has no part in that. The final state follows the download.
TEST_F(FuseDrive, AFirstReadDoesNotWaitForTheDatabaseWriter) {
  serve("doc", "hello world");
  world.add_file("doc", std::nullopt, "doc.txt", 11);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, read_done = false, held_through = false;
  std::thread writer([&] {
    world.core->database.with_connection([&](sqlite3*) {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      // Bounded, so a reader that does wait is let go and the test fails rather than hangs.
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return read_done; });
      held_through = read_done;
      return 0;
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  auto cat = run("cat", {(world.drive_root() / "doc.txt").string()});
  {
    std::lock_guard lock(mutex);
    read_done = true;
    changed.notify_all();
  }
  writer.join();
  ASSERT_TRUE(cat.ok()) << cat.error().full();
  EXPECT_EQ(cat->stdout_bytes, "hello world");
  EXPECT_TRUE(held_through) << "the read waited for the database's writer";
  EXPECT_TRUE(eventually([&] { return world.local_state("doc") == core::LocalState::Hydrated; }, kWaitLimit));
}

// A whole read returns only once the layer kept the file, so a scan right after it finds the file
// fetched, and a stop then loses no verdict. The store hears after that verdict: its writer, held here
// from before the read until after it, keeps the fetch between its last byte and the store's word, and
// never the reader. A pull that marks the entry anew right then (a newer version listed) has the last
// word in the store: the file is not counted as fetched.
class FuseDriveWholeRead : public FuseDrive, public ::testing::WithParamInterface<bool> {};

TEST_P(FuseDriveWholeRead, ReturnsOnceTheLayerKeptTheFileAndTheStoreHearsAfter) {
  const bool marked_anew = GetParam();
  serve("doc", "hello world");
  world.add_file("doc", std::nullopt, "doc.txt", 11);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false, held_until_released = false;
  std::thread writer([&] {
    world.core->database.with_connection([&](sqlite3*) {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      // Bounded, so a reader that does wait is let go and the test fails rather than hangs.
      held_until_released = changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
      return 0;
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  auto cat = run("cat", {(world.drive_root() / "doc.txt").string()});
  const bool kept_when_read = !platform::has_attribute(backing() / "doc.txt", platform::kDehydratedAttribute);
  if (marked_anew) {
    auto folder = FolderHandle::open(backing());
    ASSERT_TRUE(folder.ok()) << folder.error().full();
    EXPECT_TRUE(core::drop_local_content(*folder, "doc.txt", 11, *core::read_local_stamp(*folder, "doc.txt")).ok());
  }
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  writer.join();
  ASSERT_TRUE(cat.ok()) << cat.error().full();
  EXPECT_EQ(cat->stdout_bytes, "hello world");
  EXPECT_TRUE(held_until_released) << "the read waited for the store's writer";
  EXPECT_TRUE(kept_when_read) << "the whole file was read before the layer's verdict";
  // The fetch's last word is in once the provider let go of its callbacks.
  disconnect_provider(*world.state);
  EXPECT_EQ(world.local_state("doc"), marked_anew ? core::LocalState::Placeholder : core::LocalState::Hydrated);
  EXPECT_EQ(platform::has_attribute(backing() / "doc.txt", platform::kDehydratedAttribute), marked_anew);
  EXPECT_EQ(world.log_count("FETCH_DATA failed"), 0u) << world.log_text();
}

INSTANTIATE_TEST_SUITE_P(Store, FuseDriveWholeRead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MarkedAnewAfterTheVerdict" : "Kept"; });

// tar run as root restores each entry's owner: asked for the owner and group the entry already has,
// the mount agrees and changes nothing; asked for another, it refuses, never "Function not implemented".
TEST_F(FuseDrive, AChangeOfOwnerToTheOwnerItHasSucceedsAndAnyOtherIsRefused) {
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto root = world.drive_root();
  const auto source = world.env.folder() / "archived";
  std::filesystem::create_directories(source / "Unpacked");
  velmora::testing::write_file(source / "Unpacked" / "notes.txt", "from the archive");
  const auto archive = world.env.folder() / "unpacked.tar";
  auto packed = run("tar", {"-cf", archive.string(), "-C", source.string(), "Unpacked"});
  ASSERT_TRUE(packed.ok() && packed->exit_code == 0);
  auto unpacked = run("tar", {"-xf", archive.string(), "-C", root.string()});
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().full();
  EXPECT_EQ(unpacked->exit_code, 0) << unpacked->stderr_bytes;
  EXPECT_EQ(velmora::testing::read_file(root / "Unpacked" / "notes.txt"), "from the archive");

  const auto file = root / "Unpacked" / "notes.txt";
  const auto folder = root / "Unpacked";
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  const uid_t uid = before.st_uid;
  const gid_t gid = before.st_gid;
  const uid_t keep_uid = static_cast<uid_t>(-1);
  const gid_t keep_gid = static_cast<gid_t>(-1);
  const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  const struct {
    const char* what;
    std::function<int()> change;
    int error;  // 0 for success
  } cases[] = {
      {"chown to both as they are", [&] { return ::chown(file.c_str(), uid, gid); }, 0},
      {"chgrp to the group it has", [&] { return ::chown(file.c_str(), keep_uid, gid); }, 0},
      {"fchown to both as they are", [&] { return ::fchown(held, uid, gid); }, 0},
      {"lchown of the folder to both as they are", [&] { return ::lchown(folder.c_str(), uid, gid); }, 0},
      {"chown to another owner", [&] { return ::chown(file.c_str(), uid + 1, keep_gid); }, EPERM},
      {"chgrp to another group", [&] { return ::chown(file.c_str(), keep_uid, gid + 1); }, EPERM},
      {"fchown to another owner", [&] { return ::fchown(held, uid + 1, gid); }, EPERM},
      {"chown of the folder to another group", [&] { return ::chown(folder.c_str(), uid, gid + 1); }, EPERM},
  };
  for (const auto& change : cases) {
    SCOPED_TRACE(change.what);
    errno = 0;
    const int result = change.change();
    const int error = errno;
    EXPECT_EQ(result, change.error == 0 ? 0 : -1);
    if (change.error != 0) {
      EXPECT_EQ(error, change.error) << std::strerror(error);
    }
    for (const auto& path : {file, folder}) {
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, uid);
      EXPECT_EQ(after.st_gid, gid);
    }
  }
  ::close(held);
}

// Links and special files have no place on the service: the mount refuses them as a file system that
// has none does, and nothing is left in the content folder.
TEST_F(FuseDrive, LinksAndSpecialFilesAreRefusedAndLeaveNothingBehind) {
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  const auto root = world.drive_root();
  velmora::testing::write_file(root / "target.txt", "target");
  const auto target = root / "target.txt";
  const struct {
    const char* name;
    std::function<int(const std::filesystem::path&)> make;
  } cases[] = {
      {"symbolic", [&](const auto& path) { return ::symlink("target.txt", path.c_str()); }},
      {"hard", [&](const auto& path) { return ::link(target.c_str(), path.c_str()); }},
      {"fifo", [&](const auto& path) { return ::mkfifo(path.c_str(), 0600); }},
      {"socket", [&](const auto& path) { return ::mknod(path.c_str(), S_IFSOCK | 0600, 0); }},
      {"device", [&](const auto& path) { return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
  };
  for (const auto& made : cases) {
    SCOPED_TRACE(made.name);
    errno = 0;
    EXPECT_EQ(made.make(root / made.name), -1);
    const int error = errno;
    EXPECT_EQ(error, EPERM) << std::strerror(error);
    struct stat st {};
    EXPECT_NE(::lstat((backing() / made.name).c_str(), &st), 0);
    EXPECT_NE(::lstat((root / made.name).c_str(), &st), 0);
  }
  EXPECT_EQ(velmora::testing::read_file(target), "target");
}

TEST(FuseDriveUnavailable, StartFailsWithAClearTextAndTheFolderStaysPlain) {
  ProviderWorld world;
  // A backing folder inside the drive folder is refused before anything is mounted.
  auto fuse = std::make_shared<platform::FuseCloudFiles>(world.registration_folder(), world.drive_root() / ".backing");
  world.use_layer(fuse);
  auto failure = world.start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("connect the drive folder failed: ", 0), 0u) << *failure;
  if (!platform::fuse_unavailable_reason()) {
    EXPECT_NE(failure->find("the backing folder lies inside the drive folder"), std::string::npos) << *failure;
  }
  EXPECT_FALSE(is_mounted(world.drive_root()));
  EXPECT_FALSE(world.state->connection.has_value());
}

}  // namespace
}  // namespace velmora::provider
