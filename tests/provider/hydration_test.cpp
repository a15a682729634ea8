// On-demand hydration through the in-process layer against a drive service on loopback: where the
// bytes come from, when they count as the file, what the item's state and the log say afterwards.
#include "drive/placeholders/src/provider/hydration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <thread>

#include "core/src/digest/sha256.h"
#include "platform/file_attributes.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/provider/provider_world.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"

namespace velmora::provider {
namespace {

using testing::ProviderWorld;
using velmora::testing::LoopbackServer;
using velmora::testing::RecordedRequest;

// The routes and the expected log lines below spell this id out, so changing it means changing
// them too.
constexpr const char* kItem = "item-1";

// What the loopback server answers for one of the two places the bytes can come from. A
// default-built value registers no route.
struct Source {
  int status = 0;  // 0: no route
  std::string body;
};

struct HydrationCase {
  const char* name;
  // The size stored for the item, which the received bytes are measured against.
  int64_t size;
  int download_status;
  // "signed", "null" or "absent" for `download`; the fallback stream as written, or none.
  std::string download;
  // A leading "SERVER" is swapped for the loopback server's URL, so "SERVER/stream/item-1" is sent
  // as an absolute address while "/stream/item-1" is sent relative, and both forms have to work.
  std::optional<std::string> fallback;
  // `storage` answers the signed URL and `stream` the fallback address.
  Source storage;
  Source stream;
  std::optional<std::string> content;  // none: the open fails
  // Matched against the log from "err=" on. A text that ends in a newline also checks that nothing
  // more follows on that line, which a bare prefix would let through.
  std::string error;                   // the whole chain, when it fails (prefix)
  core::LocalState state;
};

// Builds the JSON body of a successful download request. "absent" leaves the `download` key out
// altogether, which is a different input from the explicit null.
std::string download_reply(const LoopbackServer& server, const HydrationCase& c) {
  nlohmann::json reply = {{"fileId", kItem}, {"fallbackAvailable", c.fallback.has_value()}, {"provider", "wasabi"}};
  if (c.download == "signed") {
    reply["download"] = {{"provider", "wasabi"},
                         {"method", "GET"},
                         {"url", server.url() + "/storage/item-1?X-Signature=secret-signature"},
                         {"expiresInSeconds", 300}};
  } else if (c.download == "null") {
    reply["download"] = nullptr;
  }
  if (c.fallback) {
    const std::string& f = *c.fallback;
    // The rfind with position 0 is a starts-with test, and substr(6) drops the six letters of
    // "SERVER".
    reply["fallbackBackendStream"] = f.rfind("SERVER", 0) == 0 ? server.url() + f.substr(6) : f;
  }
  return reply.dump();
}

class Hydration : public ::testing::TestWithParam<HydrationCase> {
 protected:
  // The 300 ms is how long a download may go without receiving data before it is given up.
  ProviderWorld world{ProviderSettings{std::chrono::milliseconds(300)}};
  LoopbackServer server;
};

// Each row stores one item, sets up the routes it names and opens the placeholder as a reader
// would. It then checks the file, the log, the item's state and the headers the server recorded.
TEST_P(Hydration, OpensWithTheRemoteBytesOrFailsWithTheChain) {
  const auto& c = GetParam();
  // The item and the session are stored before the start, which then finds them when it sets up
  // the drive folder.
  world.add_file(kItem, std::nullopt, "file.bin", c.size);
  world.keep_drive_session(server.url());
  server.on("POST", "/desktop/user/files/item-1/download", [&](const RecordedRequest&, httplib::Response& reply) {
    reply.status = c.download_status;
    // A status other than 200 gets a small error body, so the row with 404 never builds a download
    // reply and can leave that field empty.
    reply.set_content(c.download_status == 200 ? download_reply(server, c) : std::string("{\"error\":\"no\"}"),
                      "application/json");
  });
  // A status of 0 leaves the route unregistered.
  if (c.storage.status) server.reply("GET", "/storage/item-1", c.storage.status, c.storage.body, "application/octet-stream");
  if (c.stream.status) server.reply("GET", "/stream/item-1", c.stream.status, c.stream.body, "application/octet-stream");
  ASSERT_EQ(world.start(), std::nullopt);

  const auto path = world.drive_root() / "file.bin";
  auto opened = world.in_process->open_placeholder(path);
  // Copied once, as soon as the open returns. The log checks below use this copy, so those lines
  // must be written by then; the item's state is polled instead.
  const std::string log = world.log_text();
  // The fetch is logged with the range asked for, here the whole item. The empty file goes through
  // the same path and logs a length of 0.
  EXPECT_NE(log.find("INFO cfapi.fetch_data: FETCH_DATA callback invoked\nitem_id='item-1' path='" + path.string() +
                     "' offset=0 length=" + std::to_string(c.size) + "\n"),
            std::string::npos)
      << log;
  if (c.content) {
    ASSERT_TRUE(opened.ok()) << opened.error().full() << "\n" << log;
    EXPECT_EQ(velmora::testing::read_file(path), *c.content);
    // The attribute marks a file whose bytes are not there yet. It must go once the content is in
    // place, and stay after a failure so that the file does not pass for a complete one.
    EXPECT_FALSE(platform::has_attribute(path, platform::kDehydratedAttribute));
    EXPECT_NE(log.find("INFO cfapi.fetch_data: FETCH_DATA hydrating full file (offset=0)\nitem_id='item-1' bytes=" +
                       std::to_string(c.content->size()) + " requested_offset=0 requested_length=" +
                       std::to_string(c.size) + "\n"),
              std::string::npos)
        << log;
  } else {
    EXPECT_FALSE(opened.ok());
    EXPECT_TRUE(platform::has_attribute(path, platform::kDehydratedAttribute));
    const std::string entry = "ERROR cfapi.fetch_data: FETCH_DATA failed\nitem_id='item-1' path='" + path.string() +
                              "' err=" + c.error;
    EXPECT_NE(log.find(entry), std::string::npos) << log;
  }
  // A failed fetch's state follows the layer's verdict, which the reader may hear of first.
  EXPECT_TRUE(velmora::testing::eventually([&] { return world.local_state(kItem) == c.state; }, std::chrono::seconds(60)));
  // Neither the drive token nor a signature ever reaches the log.
  EXPECT_EQ(log.find("drive-token-secret"), std::string::npos);
  EXPECT_EQ(log.find("secret-signature"), std::string::npos);
  // The download request carries the session's token and device id.
  auto requests = server.requests();
  // Indexing below needs at least one request; the first is the download request, as its reply is
  // what names the sources.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer drive-token-secret"));
  EXPECT_EQ(requests[0].header("X-App-Device-Id"), std::optional<std::string>("device-1"));
  for (const auto& request : requests) {
    if (request.path == "/storage/item-1") {
      // The signature in the URL is what authorises this request, so the session's token must not
      // go along to storage. One loopback server plays both parts here, and the path tells them
      // apart.
      EXPECT_EQ(request.header("Authorization"), std::nullopt);
    }
    if (request.path == "/stream/item-1") {
      // The fallback stream belongs to the drive service, so it needs the same token and device id
      // as the download request, also when the address was given as a relative one.
      EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer drive-token-secret"));
      EXPECT_EQ(request.header("X-App-Device-Id"), std::optional<std::string>("device-1"));
    }
  }
}

using core::LocalState;

// The bodies are sized to show which source was used. In "signed_longer_than_item_is_dropped"
// storage answers 200 with eight bytes for a six-byte item, so they are thrown away and the six of
// "stream" are taken. In "download_null_goes_to_stream" the storage body "unused" also has six
// bytes, so the length check alone would not notice if it were used.
INSTANTIATE_TEST_SUITE_P(
    Sources, Hydration,
    ::testing::Values(
        HydrationCase{"signed_url", 5, 200, "signed", std::nullopt, {200, "hello"}, {}, "hello", "",
                      LocalState::Hydrated},
        HydrationCase{"zero_bytes", 0, 200, "signed", std::nullopt, {200, ""}, {}, "", "", LocalState::Hydrated},
        HydrationCase{"signed_403_relative_fallback", 6, 200, "signed", "/stream/item-1", {403, "denied"},
                      {200, "stream"}, "stream", "", LocalState::Hydrated},
        HydrationCase{"download_null_goes_to_stream", 6, 200, "null", "SERVER/stream/item-1", {200, "unused"},
                      {200, "stream"}, "stream", "", LocalState::Hydrated},
        HydrationCase{"signed_longer_than_item_is_dropped", 6, 200, "signed", "/stream/item-1", {200, "toolong!"},
                      {200, "stream"}, "stream", "", LocalState::Hydrated},
        HydrationCase{"signed_fails_without_fallback", 5, 200, "signed", std::nullopt, {500, "x"}, {}, std::nullopt,
                      "download Kossam file through backend fallback: Kossam backend fallback stream is unavailable\n",
                      LocalState::Error},
        HydrationCase{"stream_not_a_success", 5, 200, "absent", "/stream/item-1", {}, {304, ""}, std::nullopt,
                      "download Kossam file through backend fallback: Kossam backend fallback stream returned an "
                      "error: HTTP status 304 is not a success",
                      LocalState::Error},
        HydrationCase{"stream_error_status", 5, 200, "absent", "/stream/item-1", {}, {404, "gone"}, std::nullopt,
                      "download Kossam file through backend fallback: Kossam backend fallback stream returned an "
                      "error: HTTP status client error (404 Not Found)",
                      LocalState::Error},
        HydrationCase{"shorter_than_item", 5, 200, "signed", std::nullopt, {200, "hell"}, {}, std::nullopt,
                      "Kossam file download has the wrong length: received 4 bytes, expected 5\n", LocalState::Error},
        // One byte too many is as wrong as one too few, from either source.
        HydrationCase{"signed_one_byte_longer_falls_back", 5, 200, "signed", "/stream/item-1", {200, "hello!"},
                      {200, "hello"}, "hello", "", LocalState::Hydrated},
        HydrationCase{"signed_one_byte_longer_without_fallback", 5, 200, "signed", std::nullopt, {200, "hello!"}, {},
                      std::nullopt, "Kossam file download has the wrong length: received more than 5 bytes, expected 5\n",
                      LocalState::Error},
        HydrationCase{"stream_one_byte_longer", 5, 200, "absent", "/stream/item-1", {}, {200, "hello!"}, std::nullopt,
                      "Kossam file download has the wrong length: received more than 5 bytes, expected 5\n",
                      LocalState::Error},
        HydrationCase{"download_request_404", 5, 404, "", std::nullopt, {}, {}, std::nullopt,
                      "Kossam file download returned an error: HTTP status client error (404 Not Found)",
                      LocalState::Error}),
    [](const auto& info) { return std::string(info.param.name); });

// These tests mostly call hydrate_item_download directly, without the in-process layer, to see its
// returned bytes or error. The file is five bytes long, to match "hello".
class HydrationEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    world.add_folder("folder", std::nullopt, "Folder");
    world.add_file(kItem, std::nullopt, "file.bin", 5);
    world.keep_drive_session(server.url());
    ASSERT_EQ(world.start(), std::nullopt);
    // Read after the start, and kept as a shared pointer so that the runtime lives as long as the
    // fixture does.
    runtime = world.state->runtime_slot.get();
  }
  ProviderWorld world{ProviderSettings{std::chrono::milliseconds(300)}};
  LoopbackServer server;
  std::shared_ptr<const ProviderRuntime> runtime;
};

// A folder has no bytes, so it succeeds with an empty string and its state stays Placeholder; an
// unknown id is an error. The request count at the end covers both calls.
TEST_F(HydrationEdges, FolderAndMissingItemsSendNothing) {
  // Offset 0 with length -1 asks for the whole file.
  auto folder = hydrate_item_download(*runtime, "folder", 0, -1);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, "");
  EXPECT_EQ(world.local_state("folder"), LocalState::Placeholder);
  auto missing = hydrate_item_download(*runtime, "nope", 0, -1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "Kossam item is not in local metadata");
  EXPECT_EQ(server.request_count(), 0u);
}

// The reply is valid JSON but lacks `fallbackAvailable`, which the replies that parse in the other
// tests carry, and it names no source either. The failure still has to be recorded as the item's
// state.
TEST_F(HydrationEdges, BadReplyIsAParseFailure) {
  server.reply("POST", "/desktop/user/files/item-1/download", 200, R"({"fileId":"item-1"})");
  auto bytes = hydrate_item_download(*runtime, kItem, 0, -1);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "parse Kossam file download");
  EXPECT_EQ(world.local_state(kItem), LocalState::Error);
}

// The file is "hello". Offset 1 and length 3 give "ell". Offset -4 counts as 0 and length -1 means
// to the end. Length 99 from offset 3 stops at the end with "lo", and offset 9 lies past the five
// bytes and gives an empty success, not an error.
TEST_F(HydrationEdges, RangeSelectsAPartOfTheWholeFile) {
  server.reply("POST", "/desktop/user/files/item-1/download", 200,
               R"({"fileId":"item-1","fallbackAvailable":true,"fallbackBackendStream":"/stream"})");
  server.reply("GET", "/stream", 200, "hello", "application/octet-stream");
  EXPECT_EQ(hydrate_item_download(*runtime, kItem, 1, 3).value(), "ell");
  EXPECT_EQ(hydrate_item_download(*runtime, kItem, -4, -1).value(), "hello");
  EXPECT_EQ(hydrate_item_download(*runtime, kItem, 3, 99).value(), "lo");
  EXPECT_EQ(hydrate_item_download(*runtime, kItem, 9, 1).value(), "");
}

// A server is started and destroyed just to get an address where nothing listens any more. The
// session is replaced after the start, so the call must use the session of the moment: with the
// one from SetUp the live server would answer and the message would be a different one.
TEST_F(HydrationEdges, UnreachableServiceFailsAtOnce) {
  LoopbackServer* gone = new LoopbackServer;
  const std::string url = gone->url();
  delete gone;
  world.keep_drive_session(url);
  auto bytes = hydrate_item_download(*runtime, kItem, 0, -1);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "request Kossam file download");
  EXPECT_EQ(world.local_state(kItem), LocalState::Error);
}

TEST_F(HydrationEdges, StalledDownloadStopsAfterTheStallTimeout) {
  // The client gives up first, so the server may only take the request up after this test's body has
  // ended: what the handler waits on is shared with it, never left behind on this stack.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  // The handler captures this pointer by value, so the gate lives until both the test and the
  // handler have let go of it.
  auto gate = std::make_shared<Gate>();
  server.reply("POST", "/desktop/user/files/item-1/download", 200,
               R"({"fileId":"item-1","fallbackAvailable":true,"fallbackBackendStream":"/stalled"})");
  server.on("GET", "/stalled", [gate](const RecordedRequest&, httplib::Response& reply) {
    std::unique_lock lock(gate->mutex);
    // The handler holds its answer for up to five seconds, far beyond the 300 ms the client waits,
    // so the client's timeout comes first. The release then saves the server from sitting out the
    // rest.
    gate->released.wait_for(lock, std::chrono::seconds(5), [&] { return gate->release; });
    reply.status = 500;
  });
  auto bytes = hydrate_item_download(*runtime, kItem, 0, -1);
  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex so that a handler between checking the flag and going to sleep cannot
    // miss the wake-up.
    gate->release = true;
  }
  gate->released.notify_all();
  ASSERT_FALSE(bytes.ok());
  // message() gives the outermost step that failed, while full() gives the whole chain, where the
  // timeout appears as the cause.
  EXPECT_EQ(bytes.error().message(), "download Kossam file through backend fallback");
  EXPECT_NE(bytes.error().full().find("no data received for 300 ms"), std::string::npos) << bytes.error().full();
  EXPECT_EQ(world.local_state(kItem), LocalState::Error);
}

// The server sends two of the five bytes and then holds back, so the reader is surely waiting on a
// download under way when the flag is set. The test follows the cancellation on both ends: the
// reader's error and log here, and the broken connection at the server.
TEST_F(HydrationEdges, AReaderThatGivesUpCancelsTheDownload) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_sent = false, release = false, stopped = false;
  server.reply("POST", "/desktop/user/files/item-1/download", 200,
               R"({"fileId":"item-1","fallbackAvailable":true,"fallbackBackendStream":"/slow"})");
  server.on("GET", "/slow", [&](const RecordedRequest&, httplib::Response& reply) {
    // The server calls this again and again with the number of bytes sent so far, so offset 0
    // marks the first call. Returning true asks for another call, and false ends the transfer.
    reply.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("he", 2);
        std::lock_guard lock(mutex);
        first_sent = true;
        changed.notify_all();
        return true;
      }
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
      // The lock is given up before writing, as the failure branch takes the same mutex again and
      // would otherwise deadlock.
      lock.unlock();
      // A failed write is how the server learns that its client has gone. The first writes after
      // that may still succeed, which is why the provider keeps being called until one fails.
      if (!sink.write("ll", 2)) {
        std::lock_guard relock(mutex);
        stopped = true;
        changed.notify_all();
        return false;
      }
      return true;  // keeps trickling until the client goes away
    });
  });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Status opened;
  // The open blocks until the fetch is answered, so it runs on its own thread. `opened` is written
  // there and must not be read before the join.
  std::thread reader([&] { opened = world.in_process->open_placeholder(world.drive_root() / "file.bin", cancel); });
  {
    std::unique_lock lock(mutex);
    // Cancelling before the first bytes are out could stop the request before the stream was ever
    // reached, and the server would have nothing to notice.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return first_sent; }));
  }
  cancel->store(true);
  reader.join();
  EXPECT_FALSE(opened.ok());
  {
    std::lock_guard lock(mutex);
    // The server is let on after the reader has returned, so its next writes meet a connection
    // that the client has already left.
    release = true;
  }
  changed.notify_all();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return stopped; }));
  }
  // The reader can return before the fetch writes its failure line, so this polls for up to 400
  // times 5 ms, two seconds in all.
  for (int i = 0; i < 400 && world.log_count("FETCH_DATA failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The 300 ms stall timeout would also end this download, with another message, so the text is
  // what shows that the flag did it.
  EXPECT_NE(world.log_text().find("download cancelled"), std::string::npos) << world.log_text();
  EXPECT_TRUE(velmora::testing::eventually([&] { return world.local_state(kItem) == LocalState::Error; },
                                           std::chrono::seconds(60)));
}

// A quit or a sign-out disconnects the drive folder while a large file comes down: the reader is let
// go with an error at once, the download itself stops (the server sees its client leave) rather than
// run to its end or its stall time-out, the disconnect returns once the fetch has, and the file stays a
// placeholder that the next start fetches.
TEST(HydrationStop, ADisconnectStopsTheDownloadUnderWayAndTheNextStartFetchesTheFile) {
  // One mebibyte, 1,048,576 bytes. The slow route sends about 500 bytes at most, so the download
  // cannot finish by itself before the disconnect.
  constexpr int64_t kSize = 1 << 20;
  ProviderWorld world;  // the stall time-out far beyond this test's waits
  LoopbackServer server;
  world.add_file(kItem, std::nullopt, "big.bin", kSize);
  world.keep_drive_session(server.url());
  struct Flow {
    std::mutex mutex;
    std::condition_variable changed;
    bool first_sent = false, release = false, client_left = false;
  };
  // Shared by value with the handlers, which may still be running when the test body ends.
  auto flow = std::make_shared<Flow>();
  server.reply("POST", "/desktop/user/files/item-1/download", 200,
               R"({"fileId":"item-1","fallbackAvailable":true,"fallbackBackendStream":"/slow"})");
  server.on("GET", "/slow", [flow](const RecordedRequest&, httplib::Response& reply) {
    reply.set_chunked_content_provider("application/octet-stream", [flow](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("he", 2);
        std::lock_guard lock(flow->mutex);
        flow->first_sent = true;
        flow->changed.notify_all();
        return true;
      }
      std::unique_lock lock(flow->mutex);
      flow->changed.wait_for(lock, std::chrono::seconds(5), [&] { return flow->release; });
      lock.unlock();
      // A byte now and then, far fewer than the file holds, for as long as the client listens.
      for (int i = 0; i < 500; ++i) {
        // One byte every 10 ms keeps data arriving, so a stall cannot be what ends the download,
        // and gives the server frequent chances to find the client gone.
        if (!sink.write("l", 1)) {
          std::lock_guard relock(flow->mutex);
          flow->client_left = true;
          flow->changed.notify_all();
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Reached if the client was still listening after 500 bytes, about five seconds. The
      // transfer ends without setting `client_left`, so the wait for it below fails.
      return false;
    });
  });
  ASSERT_EQ(world.start(), std::nullopt);
  const auto path = world.drive_root() / "big.bin";
  Status opened;
  // No cancel flag is passed, so the disconnect is what has to stop this open.
  std::thread reader([&] { opened = world.in_process->open_placeholder(path); });
  {
    std::unique_lock lock(flow->mutex);
    // Makes sure the disconnect meets a download that has already begun to receive data.
    ASSERT_TRUE(flow->changed.wait_for(lock, std::chrono::seconds(5), [&] { return flow->first_sent; }));
  }
  // Called while the reader is still blocked. The log is checked straight afterwards with no
  // polling, unlike in the cancel test, because the disconnect must not return before the fetch
  // has ended.
  disconnect_provider(*world.state);
  // The fetch has given up and written its last line by the time the disconnect returns: nothing of
  // it runs on into a provider state, a log or a process that is going away.
  EXPECT_EQ(world.log_count("FETCH_DATA failed"), 1u) << world.log_text();
  EXPECT_NE(world.log_text().find("download cancelled"), std::string::npos) << world.log_text();
  reader.join();
  EXPECT_FALSE(opened.ok());
  {
    std::lock_guard lock(flow->mutex);
    // Released after the disconnect, so the bytes written from here on go to a client that should
    // have left.
    flow->release = true;
  }
  flow->changed.notify_all();
  {
    std::unique_lock lock(flow->mutex);
    EXPECT_TRUE(flow->changed.wait_for(lock, std::chrono::seconds(5), [&] { return flow->client_left; }))
        << "the download went on after the disconnect";
  }
  EXPECT_TRUE(platform::has_attribute(path, platform::kDehydratedAttribute));

  const std::string whole(kSize, 'k');
  // Registers the same route again, and the second open depends on this answer replacing the slow
  // one. The body is exactly kSize bytes, as the length check demands.
  server.reply("GET", "/slow", 200, whole, "application/octet-stream");
  // Starting the same world again covers reconnecting a drive folder that still holds the
  // placeholder from the interrupted fetch.
  ASSERT_EQ(world.start(), std::nullopt);
  auto again = world.in_process->open_placeholder(path);
  ASSERT_TRUE(again.ok()) << again.error().full() << "\n" << world.log_text();
  EXPECT_EQ(velmora::testing::read_file(path), whole);
  EXPECT_FALSE(platform::has_attribute(path, platform::kDehydratedAttribute));
}

// Which digest a hydration is held to: the one both sides last agreed on while the service still lists
// that version, the latest listing's when the service moved on, none (length only) when no digest is
// known. A file that fails stays dehydrated, the reader gets EIO and the log says why.
struct DigestCase {
  const char* name;
  // Compared with the agreed size as well: a different size shows that the service holds another
  // version even when it lists no digest.
  int64_t listed_size;
  std::string listed_sha256;  // the latest listing's digest ("" none)
  std::string agreed_sha256;  // "" never agreed
  // The rows without an agreed digest put -1 here, and it is not used.
  int64_t agreed_size;
  std::string served;
  std::string expected_in_log;  // "" when the file hydrates
};

// GoogleTest finds this overload by the argument's type and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class HydrationDigest : public ::testing::TestWithParam<DigestCase> {
 protected:
  ProviderWorld world{ProviderSettings{std::chrono::milliseconds(2000)}};
  LoopbackServer server;
};

// Stores a listing and, where the row has one, an agreed state, then serves fixed bytes through
// the fallback stream. The served length equals the listed size in each row, so the digest alone
// decides the outcome.
TEST_P(HydrationDigest, TheKnownDigestDecides) {
  const auto& c = GetParam();
  // Written to the store directly because the listing needs a digest, which the fixture calls used
  // elsewhere in these tests do not pass.
  core::KossamFile file;
  file.id = kItem;
  file.display_name = "file.bin";
  file.size_bytes = c.listed_size;
  file.sha256 = c.listed_sha256;
  ASSERT_TRUE(core::upsert_file_item(world.core->database, std::span(&file, 1)).ok());
  ASSERT_TRUE(core::rebuild_relative_paths(world.core->database).ok());
  // An empty digest records nothing, which leaves the item as one that was never in agreement.
  if (!c.agreed_sha256.empty()) {
    const core::LocalStamp stamp{c.agreed_size, 1, 7};
    ASSERT_TRUE(core::record_agreed_state(world.core->database, kItem, c.agreed_sha256, c.agreed_size, stamp).ok());
  }
  world.keep_drive_session(server.url());
  server.reply("POST", "/desktop/user/files/item-1/download", 200,
               R"({"fileId":"item-1","fallbackAvailable":true,"fallbackBackendStream":"/stream"})");
  server.reply("GET", "/stream", 200, c.served, "application/octet-stream");
  ASSERT_EQ(world.start(), std::nullopt);

  const auto path = world.drive_root() / "file.bin";
  auto opened = world.in_process->open_placeholder(path);
  const std::string log = world.log_text();
  if (c.expected_in_log.empty()) {
    ASSERT_TRUE(opened.ok()) << opened.error().full() << log;
    EXPECT_EQ(velmora::testing::read_file(path), c.served);
    EXPECT_FALSE(platform::has_attribute(path, platform::kDehydratedAttribute));
    // The store hears of the fetch after the layer's verdict, which the reader may hear of first.
    EXPECT_TRUE(velmora::testing::eventually([&] { return world.local_state(kItem) == LocalState::Hydrated; },
                                             std::chrono::seconds(60)));
    return;
  }
  ASSERT_FALSE(opened.ok());
  // The reader gets a plain I/O error, number 5 on Linux. The digests appear in the log, not in
  // what the reader is told.
  EXPECT_EQ(opened.error().message(), std::string(std::strerror(EIO)) + " (os error 5)");
  EXPECT_TRUE(platform::has_attribute(path, platform::kDehydratedAttribute));
  // The failed fetch's state follows the layer's verdict, which the reader may hear of first.
  EXPECT_TRUE(velmora::testing::eventually([&] { return world.local_state(kItem) == LocalState::Error; },
                                           std::chrono::seconds(60)));
  // Read afresh after the state has turned to Error, as the copy taken when the open returned may
  // be older than the failure entry.
  const std::string failed_log = world.log_text();
  EXPECT_NE(failed_log.find("FETCH_DATA failed\nitem_id='item-1' path='" + path.string() + "' err=" + c.expected_in_log),
            std::string::npos)
      << failed_log;
  // The bytes that failed are not left in the file.
  EXPECT_EQ(velmora::testing::read_file(path), std::string(static_cast<size_t>(c.listed_size), '\0'));
}

// "older" and "newer" are both five bytes long, so the length check cannot tell them apart and a
// mismatch has to be caught by the digest.
const std::string kOld = core::sha256_hex("older");
const std::string kNew = core::sha256_hex("newer");
// Each failing row serves "newer" where the digest of "older" is expected, so one text fits them
// all. It is defined after the two digests because globals in a file are initialised in order.
const std::string kWrongDigest = "Kossam file download has the wrong digest: received SHA-256 " + kNew +
                                 ", expected " + kOld + "\n";

// In "agreed_digest_with_no_listed_one" the size is still 5, so the agreed digest holds and
// "newer" fails against it. In "new_size_without_a_listed_digest_is_length_only" the listing says
// 6 against an agreed 5, so the old digest no longer applies and the six bytes of "newer!" pass on
// length. In "listing_moved_on_wins" the listed digest differs from the agreed one and takes its
// place.
INSTANTIATE_TEST_SUITE_P(
    Digests, HydrationDigest,
    ::testing::Values(
        DigestCase{"agreed_digest_holds", 5, kNew, kNew, 5, "newer", ""},
        DigestCase{"agreed_digest_upper_case", 5, "", [] {
                     // The same digest in capitals must still match, so the comparison may not
                     // depend on letter case.
                     std::string upper = kNew;
                     // toupper is undefined for negative values other than EOF, hence the cast to
                     // unsigned char first.
                     for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                     return upper;
                   }(), 5, "newer", ""},
        DigestCase{"agreed_digest_with_no_listed_one", 5, "", kOld, 5, "newer", kWrongDigest},
        DigestCase{"agreed_digest_listed_again", 5, kOld, kOld, 5, "newer", kWrongDigest},
        DigestCase{"listing_moved_on_wins", 5, kNew, kOld, 5, "newer", ""},
        DigestCase{"listing_moved_on_and_still_wrong", 5, kOld, kNew, 5, "newer", kWrongDigest},
        DigestCase{"new_size_without_a_listed_digest_is_length_only", 6, "", kOld, 5, "newer!", ""},
        DigestCase{"never_agreed_takes_the_listed_digest", 5, kOld, "", -1, "newer", kWrongDigest},
        DigestCase{"no_digest_anywhere_is_length_only", 5, "", "", -1, "newer", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::provider
