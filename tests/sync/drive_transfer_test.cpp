// The sync's requests on the wire: time-outs, bodies streamed from and to files, temporary download names.
#include "drive/sync/drive_requests.h"

#include <gtest/gtest.h>

#include "drive/sync/remote_pull.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;

// A clock that moves a minute and a second on every reading, so an idle limit of a minute trips at
// the first look without any real wait.
class RacingClock : public Clock {
 public:
  // The mutex and the mutable members let this const method move the time and still be called from
  // several threads. The step is taken before the value is returned, so any two readings lie at
  // least 61 s apart, just over the 60 s limit checked below.
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    current_ += std::chrono::seconds(61);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point current_ = std::chrono::system_clock::from_time_t(1797167700);
};

TEST(DriveTransfer, EveryRequestHasTheConnectTimeOut) {
  auto request = drive_request("GET", "http://127.0.0.1:9/x");
  // An empty optional must end the test here, because the next line dereferences it.
  ASSERT_TRUE(request.connect_timeout.has_value());
  EXPECT_EQ(*request.connect_timeout, std::chrono::seconds(30));
  // The next test rests on this value: its expected text says 60000 ms, and the 61 s step of
  // RacingClock has to stay above it.
  EXPECT_EQ(kDriveIdleTimeout, std::chrono::seconds(60));
}

TEST(DriveTransfer, ADriveServiceThatStopsSendingIsLeftAfterTheIdleTimeOut) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  const auto session = world.session();
  // The session is taken before the service starts to hold requests, and the clock is swapped
  // last, so the set-up runs at normal time. RacingClock is declared before ScopedTime, which
  // keeps a pointer to it, and so outlives it.
  drive.hold_requests(true);
  RacingClock racing;
  ScopedTime time(&racing);
  auto listed = list_drive_folders(*world.core, session, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "request Kossam folders");
  EXPECT_NE(listed.error().full().find("no data received for 60000 ms"), std::string::npos) << listed.error().full();
}

TEST(DriveTransfer, UploadStreamsExactlyTheMeasuredBytes) {
  FakeDriveService drive;
  SyncWorld world;
  const auto path = world.root() / "big.bin";
  // 2097157 bytes: the 5 extra leave a short last piece for any even piece size. The period of 253
  // is odd, so a block of a power-of-two size that is dropped, repeated or swapped would show up
  // in the comparison.
  std::string content(2 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  SyncWorld::write(path, content);
  const std::string url = drive.storage_origin("wasabi") + "/put/u1?signature=s";
  const auto file = world.open_for_upload(path);
  auto etag = upload_to_storage_provider(*world.core, url, file);
  ASSERT_TRUE(etag.ok()) << etag.error().full();
  EXPECT_EQ(*etag, "etag-wasabi");
  ASSERT_EQ(drive.storage_requests("wasabi").size(), 1u);
  EXPECT_EQ(drive.storage_requests("wasabi")[0].body, content);
  EXPECT_EQ(drive.storage_requests("wasabi")[0].header("Content-Length"), std::to_string(content.size()));

  // The file changed in place after it was measured: the upload stops before its last piece instead
  // of sending other bytes, so storage never accepts a body.
  struct Case {
    const char* name;
    std::string now;
    const char* reason;
  };
  // The last byte is 2097156 % 253 = 39 and becomes 38. The length stays the same, so a check of
  // the size alone would miss this change.
  std::string flipped = content;
  flipped[flipped.size() - 1] ^= 1;
  const Case cases[] = {{"shorter", content.substr(0, content.size() - 10), "the file became shorter"},
                        {"same size, last byte differs", flipped, "the file changed after it was measured"}};
  for (const auto& c : cases) {
    // Each case starts from the full content again, since the case before left its own bytes in
    // the file. Measuring has to come before the rewrite, and clearing the requests makes the
    // empty list below speak for this attempt alone.
    SyncWorld::write(path, content);
    const auto measured = world.open_for_upload(path);
    drive.clear_requests();
    SyncWorld::write(path, c.now);  // the same file, rewritten in place
    auto changed = upload_to_storage_provider(*world.core, url, measured);
    ASSERT_FALSE(changed.ok()) << c.name;
    EXPECT_EQ(changed.error().message(), "upload Kossam file to provider") << c.name;
    EXPECT_NE(changed.error().full().find(c.reason), std::string::npos) << changed.error().full();
    EXPECT_TRUE(drive.storage_requests("wasabi").empty()) << c.name;
  }
}

TEST(DriveTransfer, FailedRelayDownloadLeavesTheEarlierCopyWhole) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  const auto target = world.root() / "Nembra" / "Files" / "one.bin";
  SyncWorld::write(target, "earlier copy");
  drive.add_file({"r1", "one.bin", std::nullopt, "new bytes"});
  // Both routes to the bytes have to fail: this status covers the direct download and the handler
  // below covers the fallback stream.
  drive.set_download_status(500);
  drive.on("GET", "/desktop/user/files/r1/stream", [](const velmora::testing::RecordedRequest&, httplib::Response& reply) {
    reply.status = 502;
  });
  auto failed = download_relay_file(*world.core, world.session(), "r1", {9, ""}, target);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "download Kossam file through backend fallback");
  EXPECT_EQ(failed.error().chain().at(1), "Kossam backend fallback stream returned an error");
  EXPECT_EQ(velmora::testing::read_file(target), "earlier copy");
  // The one entry is the target itself. A temporary download left behind by the failure would make
  // it two.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  drive.set_download_status(200);
  // The size of 9 is the length of "new bytes". This second run shows that the failed one left
  // nothing that blocks a later download from replacing the earlier copy.
  ASSERT_TRUE(download_relay_file(*world.core, world.session(), "r1", {9, ""}, target).ok());
  EXPECT_EQ(velmora::testing::read_file(target), "new bytes");
}

}  // namespace
}  // namespace velmora::core
