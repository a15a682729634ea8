// Each job kind carried to the fake drive service and storage services: routes, bodies, headers and the
// failure texts recorded on the job.
#include "drive/sync/mutation_push.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/digest/sha256.h"
#include "drive/sync/drive_requests.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::RecordedRequest;

// Builds a job in memory without putting it in the store's queue. A field a test leaves out stays
// empty or nullopt, and that is how the cases for a missing name, item id or parent are made:
// job(MutationType::Delete) alone is a deletion without an item id.
MutationJob job(MutationType type, std::string local_path = "", std::optional<std::string> item = std::nullopt,
                std::optional<std::string> parent = std::nullopt, std::optional<std::string> name = std::nullopt) {
  MutationJob j;
  j.id = "job";
  j.type = type;
  j.local_path = std::move(local_path);
  j.item_id = std::move(item);
  j.remote_parent_id = std::move(parent);
  j.remote_name = std::move(name);
  j.payload_json = "{}";
  return j;
}

// With json_body false the Content-Type is left unchecked; its absence is not asserted.
void expect_session_headers(const RecordedRequest& request, bool json_body) {
  EXPECT_EQ(request.header("Authorization"), "Bearer drive-token-secret");
  EXPECT_EQ(request.header("X-App-Device-Id"), "device-1");
  if (json_body) {
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
}

// Hands jobs straight to push_mutation, so a test reads the outcome from the returned Status and
// from what the fake service recorded, with no queue or retry between them.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { world.use_drive(drive); }
  Status push(const MutationJob& j) { return push_mutation(*world.core, world.session(), j); }

  // Declared before world, so it is destroyed after it: the service is still there while the core
  // that was pointed at it in SetUp is torn down.
  FakeDriveService drive;
  SyncWorld world;
};

TEST_F(PushTest, CreateFolderSendsNameAndOptionalParent) {
  for (auto name : {"Docs", "Sub", "X"}) std::filesystem::create_directories(world.root() / name);
  ASSERT_TRUE(push(job(MutationType::CreateFolder, world.root() / "Docs", std::nullopt, std::nullopt, "Docs")).ok());
  // The space in the parent id stays as it is, because the id travels in the JSON body. Ids in a
  // route are percent-encoded instead, as the rename and delete test shows.
  ASSERT_TRUE(push(job(MutationType::CreateFolder, world.root() / "Sub", std::nullopt, "p 1", "Sub")).ok());
  auto sent = drive.requests_to("/desktop/user/folders");
  // Other methods recorded on this route are dropped, so the count and the indexes below are about
  // creations alone.
  std::erase_if(sent, [](const RecordedRequest& r) { return r.method != "POST"; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  // Bodies are compared as text, so key order counts too. Without a parent the parentFolderId key
  // is left out altogether, not sent as null.
  EXPECT_EQ(sent[0].body, R"({"name":"Docs"})");
  EXPECT_EQ(sent[1].body, R"({"name":"Sub","parentFolderId":"p 1"})");
  expect_session_headers(sent[0], true);

  auto missing = push(job(MutationType::CreateFolder));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "folder create mutation is missing a name");

  // A status of 200 is not enough for success: the creation counts as failed when its reply cannot
  // be parsed as JSON.
  drive.on("POST", "/desktop/user/folders", [](const RecordedRequest&, httplib::Response& reply) {
    reply.status = 200;
    reply.set_content("not json", "text/plain");
  });
  auto unreadable = push(job(MutationType::CreateFolder, world.root() / "X", std::nullopt, std::nullopt, "X"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "parse Kossam folder create");
}

TEST_F(PushTest, RenameAndDeleteFollowTheStoredItemKindAndEncodeTheId) {
  // The two ids cover both sides of the encoding. A space and a slash must become %20 and %2F, or
  // the slash would split the id into two path segments; the characters - . _ ~ are unreserved in
  // a URL and must pass through unchanged.
  world.add_folder("a b/c", "Docs");
  world.add_file("f-1._~", "a.txt");
  drive.add_folder({"a b/c", "Docs"});
  drive.add_file({"f-1._~", "a.txt", std::nullopt, "abc"});  // the version the store lists
  // The job does not say whether its item is a folder or a file. The stored row found by the id
  // decides between the /folders/ and /files/ routes, so both items have to be in the store first.
  ASSERT_TRUE(push(job(MutationType::Rename, "", "a b/c", std::nullopt, "Papers")).ok());
  ASSERT_TRUE(push(job(MutationType::Rename, "", "f-1._~", std::nullopt, "b.txt")).ok());
  ASSERT_TRUE(push(job(MutationType::Delete, "", "f-1._~")).ok());
  ASSERT_TRUE(push(job(MutationType::Delete, "", "a b/c")).ok());
  auto sent = drive.requests();
  // A rename first lists the folder it stays in.
  std::erase_if(sent, [](const RecordedRequest& r) { return r.method == "GET"; });
  // The four changes are recorded in the order they were pushed, which the indexes below rely on:
  // folder rename, file rename, file deletion, folder deletion.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "PATCH /drive/desktop/user/folders/a%20b%2Fc");
  EXPECT_EQ(sent[0].body, R"({"name":"Papers"})");
  EXPECT_EQ(sent[1].method + " " + sent[1].path, "PATCH /drive/desktop/user/files/f-1._~");
  EXPECT_EQ(sent[2].method + " " + sent[2].path, "DELETE /drive/desktop/user/files/f-1._~");
  EXPECT_EQ(sent[3].method + " " + sent[3].path, "DELETE /drive/desktop/user/folders/a%20b%2Fc");
  EXPECT_TRUE(sent[3].body.empty());
  expect_session_headers(sent[0], true);
  expect_session_headers(sent[3], false);

  // The service no longer lists it (deleted there, or by a try before a stop): the deletion is done,
  // nothing sent. One it still lists that it refuses fails with the status message.
  drive.clear_requests();
  ASSERT_TRUE(push(job(MutationType::Delete, "", "f-1._~")).ok());
  ASSERT_TRUE(push(job(MutationType::Delete, "", "a b/c")).ok());
  // Asking the service what it lists is allowed here; a second DELETE is not.
  for (const auto& request : drive.requests()) EXPECT_EQ(request.method, "GET") << request.path;
  world.add_file("f-2", "b.txt");
  drive.add_file({"f-2", "b.txt", std::nullopt, "abc"});
  // A 404 to the DELETE itself is not read as "already gone". Whether the item is gone is judged
  // by the service's listing, and this file is still listed.
  drive.fail_next("/desktop/user/files/f-2", 404);
  auto refused = push(job(MutationType::Delete, "", "f-2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Kossam file delete returned an error");

  // Jobs that must fail on the local data alone. The rename of f-1._~ names a known item, so it is
  // the missing name that stops it, while "nope" has an id but no stored row.
  struct Case {
    MutationJob j;
    std::string message;
  };
  const Case cases[] = {
      {job(MutationType::Rename, "", std::nullopt, std::nullopt, "x"), "rename mutation is missing item id"},
      {job(MutationType::Rename, "", "f-1._~"), "rename mutation is missing a name"},
      {job(MutationType::Rename, "", "nope", std::nullopt, "x"), "renamed item is missing from metadata"},
      {job(MutationType::Delete), "delete mutation is missing item id"},
      {job(MutationType::Delete, "", "nope"), "deleted item is missing from metadata"},
  };
  // Cleared once before the loop, so the check after it covers every case: none of them may send
  // even a lookup.
  drive.clear_requests();
  for (const auto& c : cases) {
    auto failed = push(c.j);
    ASSERT_FALSE(failed.ok()) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
  }
  EXPECT_TRUE(drive.requests().empty());
}

TEST_F(PushTest, ReplyThatSaysSuccessFalseIsAFailureWhateverItsStatus) {
  world.add_file("f1", "a.txt");
  // The body overrules the status: 200 with "success":false is a failure. The job's message stays
  // the fixed text for the operation, and the service's own "locked" is not what message()
  // returns.
  drive.on("PATCH", "/desktop/user/files/f1", [](const RecordedRequest&, httplib::Response& reply) {
    reply.status = 200;
    reply.set_content(R"({"success":false,"error":"locked"})", "application/json");
  });
  auto failed = push(job(MutationType::Rename, "", "f1", std::nullopt, "b.txt"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Kossam file rename returned an error");
}

TEST_F(PushTest, UploadCreatesPutsToBothStoragesAndCompletesWithCleanedEtags) {
  const auto path = world.root() / "Docs" / "report.bin";
  // 3 * 1048576 + 17 = 3145745 bytes, so a sender working in power-of-two blocks ends on a partial
  // one. The pattern repeats every 251 bytes (0, 31, ... 248, 28, ...), which does not line up
  // with such blocks, so a block that is skipped, repeated or out of order changes the body.
  std::string content(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  SyncWorld::write(path, content);
  // Only the outer quotes are stripped from an etag. W/"weak" starts with W, so it loses just its
  // last quote and becomes W/"weak, whose remaining quote is then escaped in the JSON of the
  // completion body below.
  drive.set_storage_reply("b2", 200, "W/\"weak\"");
  ASSERT_TRUE(push(job(MutationType::Upload, path.string(), std::nullopt, "d1")).ok());

  const std::string sha = sha256_hex(content);
  auto created = drive.requests_to("/desktop/user/uploads");
  ASSERT_EQ(created.size(), 1u);
  // The digest and size are announced before any byte is stored, so the file has been read through
  // once by the time this request is sent.
  EXPECT_EQ(created[0].body, R"({"folderId":"d1","originalFilename":"report.bin","mimeType":"application/octet-stream","sizeBytes":)" +
                                 std::to_string(content.size()) + R"(,"expectedSha256":")" + sha + R"("})");
  for (auto provider : {"wasabi", "b2"}) {
    auto puts = drive.storage_requests(provider);
    ASSERT_EQ(puts.size(), 1u) << provider;
    EXPECT_EQ(puts[0].method, "PUT");  // whatever the signed URL's method says
    EXPECT_EQ(puts[0].body, content);
    // The storages are separate services reached by signed URLs: the drive session's bearer token
    // must not go to them.
    EXPECT_FALSE(puts[0].header("Authorization")) << provider;
    EXPECT_FALSE(puts[0].header("Content-Type")) << provider;
  }
  auto completed = drive.requests_to("/desktop/user/uploads/upload-1/complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body, R"({"sha256":")" + sha + R"(","wasabi":{"etag":"etag-wasabi"},"b2":{"etag":"W/\"weak"}})");
}

// One accepting storage is enough for the upload to complete, and the completion names just the
// storages that accepted. With none, the job fails with the reasons joined in the order the
// storages were tried, and no completion is sent.
TEST_F(PushTest, UploadOutcomeTable) {
  const auto path = world.root() / "a.txt";
  SyncWorld::write(path, "abc");
  struct Storage {
    int status;
    std::optional<std::string> etag;
    // When false the service gives no URL for this storage: no PUT is expected, and it adds
    // nothing to the failure text.
    bool offered = true;
    bool broken = false;  // the reply breaks off after its head: the upload cannot be sent
  };
  struct Case {
    std::string name;
    Storage wasabi;
    Storage b2;
    // What follows the digest in the completion body, from the comma to the closing brace. For "b2
    // only succeeds" the whole body is {"sha256":"<digest>","b2":{"etag":"etag-b2"}}. A storage
    // that accepts without an etag is still listed, with an empty one.
    std::string complete_body_tail;  // empty: no complete call and this failure text instead
    std::string failure;
  };
  const std::string sha = sha256_hex("abc");
  // The reasons follow this prefix, separated by "; ". With no storage offered there is no reason
  // to add, and the text ends right after the colon and space.
  const std::string prefix = "Kossam upload failed before cloud storage accepted the file: ";
  const Case cases[] = {
      {"b2 only succeeds", {403, "\"e\""}, {200, "\"etag-b2\""}, R"(,"b2":{"etag":"etag-b2"}})", ""},
      {"wasabi only succeeds, no etag", {200, std::nullopt}, {500, "\"etag-b2\""}, R"(,"wasabi":{"etag":""}})", ""},
      {"b2 cut off, wasabi succeeds", {200, "\"w\""}, {200, "\"etag-b2\"", true, true}, R"(,"wasabi":{"etag":"w"}})",
       ""},
      {"both refuse", {403, "\"e\""}, {500, "\"etag-b2\""}, "",
       prefix + "Kossam provider upload returned an error; Kossam provider upload returned an error"},
      // The failures differ, so their order shows which storage was tried first.
      {"wasabi cut off, b2 refuses", {200, "\"e\"", true, true}, {500, "\"etag-b2\""}, "",
       prefix + "upload Kossam file to provider; Kossam provider upload returned an error"},
      {"wasabi refuses, b2 cut off", {403, "\"e\""}, {200, "\"etag-b2\"", true, true}, "",
       prefix + "Kossam provider upload returned an error; upload Kossam file to provider"},
      {"only b2 offered, cut off", {200, "\"e\"", false}, {200, "\"etag-b2\"", true, true}, "",
       prefix + "upload Kossam file to provider"},
      {"none offered", {200, "\"e\"", false}, {200, "\"etag-b2\"", false}, "", prefix},
  };
  for (const auto& c : cases) {
    drive.clear_requests();
    // Each case sends a file the service has not seen: one it holds under the name would be taken as sent.
    for (const auto& f : drive.files()) drive.remove_file(f.id);
    // Status, etag, offer and break are set for both storages in every case, so no setting is
    // carried over from the case before.
    for (const auto& [provider, storage] : {std::pair{"wasabi", c.wasabi}, std::pair{"b2", c.b2}}) {
      drive.set_storage_reply(provider, storage.status, storage.etag);
      drive.offer_storage(provider, storage.offered);
      drive.break_storage_replies(provider, storage.broken);
    }
    auto pushed = push(job(MutationType::Upload, path.string()));
    auto complete = drive.requests();
    // Matched by the end of the path, so the check does not depend on which upload id the service
    // gave this case.
    std::erase_if(complete, [](const RecordedRequest& r) { return !r.path.ends_with("/complete"); });
    if (c.complete_body_tail.empty()) {
      ASSERT_FALSE(pushed.ok()) << c.name;
      EXPECT_EQ(pushed.error().message(), c.failure) << c.name;
      EXPECT_TRUE(complete.empty()) << c.name;
    } else {
      ASSERT_TRUE(pushed.ok()) << c.name << ": " << pushed.error().full();
      ASSERT_EQ(complete.size(), 1u) << c.name;
      EXPECT_EQ(complete[0].body, R"({"sha256":")" + sha + "\"" + c.complete_body_tail) << c.name;
    }
    // One PUT to each offered storage, wasabi's first, whatever either answers.
    const auto created = drive.requests_to("/desktop/user/uploads");
    ASSERT_EQ(created.size(), 1u) << c.name;
    std::vector<std::string> expected_log;
    for (const auto& [provider, storage] : {std::pair{"wasabi", c.wasabi}, std::pair{"b2", c.b2}})
      if (storage.offered) expected_log.push_back(std::string(provider) + " PUT");
    auto log = drive.storage_log();
    // Cuts the signed path off the log entry, leaving the storage and the method, such as "wasabi
    // PUT".
    for (auto& entry : log) entry = entry.substr(0, entry.find(" /put/"));
    EXPECT_EQ(log, expected_log) << c.name;
  }
}

TEST_F(PushTest, StorageThatCannotBeReachedIsNamedInTheFailureList) {
  const auto path = world.root() / "a.txt";
  SyncWorld::write(path, "abc");
  // A storage URL on a port nothing listens on.
  const auto file = world.open_for_upload(path);
  auto refused = upload_to_storage_provider(*world.core, "http://127.0.0.1:9/put/x?signature=secret", file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "upload Kossam file to provider");
  // The query of a storage URL holds its signature, so the full error text, with its underlying
  // causes, must leave it out as well as the short message.
  EXPECT_EQ(refused.error().full().find("secret"), std::string::npos) << refused.error().full();
}

TEST_F(PushTest, UploadsThatNeedNoRequestOrCannotReadTheFile) {
  SyncWorld::write(world.root() / "desktop.ini");
  // An ignored name counts as done, not as failed, so the job does not come back. The check at the
  // end of the test holds for this push as well: no request was made.
  ASSERT_TRUE(push(job(MutationType::Upload, (world.root() / "desktop.ini").string())).ok());
  auto missing = push(job(MutationType::Upload, (world.root() / "gone.txt").string()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read local Kossam upload file");
  // A link swapped in where the scanned file was is not read through.
  SyncWorld::write(world.outside() / "secret.txt", "private");
  std::filesystem::create_symlink(world.outside() / "secret.txt", world.root() / "swapped.txt");
  auto linked = push(job(MutationType::Upload, (world.root() / "swapped.txt").string()));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "read local Kossam upload file");
  EXPECT_TRUE(drive.requests().empty());
}

TEST_F(PushTest, UploadPathOutsideTheRootOrThroughALinkIsRefusedAndNothingOutsideIsRead) {
  // Outside the drive folder, a copy of each tree a job names, with a file of the same name.
  SyncWorld::write(world.outside() / "Docs" / "report.txt", "outside bytes");
  SyncWorld::write(world.outside() / "Nembra" / "Files" / "clip.mp4", "outside relay bytes");
  SyncWorld::write(world.root() / "Docs" / "Sub" / "keep.txt");
  // The scanned folders swapped for links to the outside copies.
  std::filesystem::create_directory_symlink(world.outside() / "Docs", world.root() / "Swapped");
  // The link can be made only once nothing is left at this path. remove_all does not fail when the
  // folder is not there, so this works either way.
  std::filesystem::remove_all(world.root() / "Nembra");
  std::filesystem::create_directory_symlink(world.outside() / "Nembra", world.root() / "Nembra");
  std::filesystem::create_directory_symlink(world.outside() / "Docs", world.root() / "Docs" / "Sub" / "Deep");
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> parent;
  };
  // The path is refused for its form as well as for where it leads. "Docs/./Sub/keep.txt" names a
  // real file inside the root and is refused all the same, as are the root itself and a relative
  // path. The links are tried as the first folder, deep in the tree and in place of the relay
  // folder, whose case carries a parent so that a missing one cannot be the reason for the
  // failure.
  const Case cases[] = {
      {world.root() / "Swapped" / "report.txt", std::nullopt},
      {world.root() / "Docs" / "Sub" / "Deep" / "report.txt", std::nullopt},
      {world.root() / "Nembra" / "Files" / "clip.mp4", "f"},
      {world.outside() / "Docs" / "report.txt", std::nullopt},
      {world.root() / ".." / ".." / "Docs" / "report.txt", std::nullopt},
      {world.root() / "Docs" / "." / "Sub" / "keep.txt", std::nullopt},
      {world.root(), std::nullopt},
      {"Docs/report.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto refused = push(job(MutationType::Upload, c.path.string(), std::nullopt, c.parent));
    ASSERT_FALSE(refused.ok()) << c.path;
    // The message repeats the path exactly as the job gave it, with its dots not resolved.
    EXPECT_EQ(refused.error().message(), "unsafe Kossam upload path " + c.path.string());
  }
  EXPECT_TRUE(drive.requests().empty());
  EXPECT_TRUE(drive.storage_requests("wasabi").empty());
  EXPECT_TRUE(drive.storage_requests("b2").empty());
  EXPECT_NE(world.log_text().find("Refused unsafe Kossam"), std::string::npos);
}

// The digest promised to the service and the bytes sent to storage must belong together. The file
// is opened once and sent from that open handle, so what happens to its name afterwards does not
// matter, but a change to its content does.
TEST_F(PushTest, FileReplacedAfterItWasDigestedSendsTheDigestedBytesOrFailsWhole) {
  const auto path = world.root() / "Docs" / "report.bin";
  world.add_folder("d1", "Docs");  // a file below the root is sent into its folder only
  const std::string digested(256 * 1024 + 3, 'a');
  const std::string sha = sha256_hex(digested);
  // The same length as the digested bytes, so a comparison of sizes cannot notice the change; the
  // content has to be checked.
  const std::string later(digested.size(), 'b');

  // Renamed over between the digest and the send: the open file is the digested one, and it is sent.
  SyncWorld::write(path, digested);
  // The request that creates the upload carries the digest, and the storage URLs come with its
  // reply. Changing the file between the two therefore lands after the digest and before the first
  // PUT.
  drive.before_reply([&](const RecordedRequest& request) {
    if (request.path != "/drive/desktop/user/uploads") return;
    SyncWorld::write(world.root() / "Docs" / "new.bin", later);
    // The rename puts another file under the name, while the one already open keeps its bytes
    // until it is closed.
    std::filesystem::rename(world.root() / "Docs" / "new.bin", path);
  });
  auto replaced = push(job(MutationType::Upload, path.string()));
  ASSERT_TRUE(replaced.ok()) << replaced.error().full();
  for (auto provider : {"wasabi", "b2"}) {
    auto puts = drive.storage_requests(provider);
    ASSERT_EQ(puts.size(), 1u) << provider;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 256 KiB.
    EXPECT_TRUE(puts[0].body == digested) << provider;
  }
  auto completed = drive.requests_to("/desktop/user/uploads/upload-1/complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].body.starts_with(R"({"sha256":")" + sha + "\"")) << completed[0].body;

  // Rewritten in place: storage never receives a whole body and the job fails before completing.
  SyncWorld::write(path, digested);
  drive.clear_requests();
  // The first half left the file listed at the service under this name; a listed file with the
  // same content would be taken as sent, and nothing would be uploaded.
  for (const auto& f : drive.files()) drive.remove_file(f.id);
  drive.before_reply([&](const RecordedRequest& request) {
    if (request.path == "/drive/desktop/user/uploads") SyncWorld::write(path, later);
  });
  auto rewritten = push(job(MutationType::Upload, path.string()));
  ASSERT_FALSE(rewritten.ok());
  // Both entries are the text for an upload that could not be sent, not the one for a storage that
  // answered with an error: the send is broken off on this side, for each storage in turn.
  EXPECT_EQ(rewritten.error().message(),
            "Kossam upload failed before cloud storage accepted the file: upload Kossam file to provider; "
            "upload Kossam file to provider");
  EXPECT_TRUE(drive.storage_requests("wasabi").empty());
  EXPECT_TRUE(drive.storage_requests("b2").empty());
  auto complete = drive.requests();
  std::erase_if(complete, [](const RecordedRequest& r) { return !r.path.ends_with("/complete"); });
  EXPECT_TRUE(complete.empty());
}

// A file under Nembra/Files is made known to the service by name, size and digest, while its bytes
// stay here. A local row is written in the same push, without waiting for a later listing.
TEST_F(PushTest, RelayFileIsRegisteredStoredAndNeverUploaded) {
  world.add_folder("n", "Nembra");
  world.add_folder("f", "Files", "n");
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"f", "Files", "n"});
  const auto path = world.root() / "Nembra" / "Files" / "clip.mp4";
  SyncWorld::write(path, "relay bytes");

  auto no_parent = push(job(MutationType::Upload, path.string()));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "Nembra local file is missing a remote parent folder");
  // The parent is given here, so it is the reading of the file that fails.
  auto unreadable = push(job(MutationType::Upload, (world.root() / "Nembra" / "Files" / "gone").string(), std::nullopt, "f"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read local Nembra file");

  ASSERT_TRUE(push(job(MutationType::Upload, path.string(), std::nullopt, "f")).ok());
  auto sent = drive.requests_to("/desktop/user/files/register-local");
  ASSERT_EQ(sent.size(), 1u);
  // sizeBytes is the length of "relay bytes", 11. The digest goes under "sha256" here, where an
  // ordinary upload calls it "expectedSha256".
  EXPECT_EQ(sent[0].body, R"({"folderId":"f","originalFilename":"clip.mp4","mimeType":"application/octet-stream","sizeBytes":11,"sha256":")" +
                              sha256_hex("relay bytes") + R"("})");
  EXPECT_TRUE(drive.storage_requests("wasabi").empty());
  EXPECT_TRUE(drive.storage_requests("b2").empty());
  // Stored relative paths are joined with backslashes, unlike the path on disk, and rows() puts a
  // | between the columns.
  EXPECT_EQ(world.rows("SELECT relative_path, storage_tier FROM items WHERE name = 'clip.mp4'"),
            std::vector<std::string>({"Nembra\\Files\\clip.mp4|nembra_relay"}));
}

// A header with a byte that is not allowed gives an empty etag as a whole, not a shortened one:
// "caf\xC3\xA9" becomes "", not "caf". A tab inside the value is allowed. Quotes are stripped from
// both ends for as long as there are any, so ""x"" becomes x, and a missing header is treated like
// an empty one.
TEST(Etag, CleaningKeepsOnlyVisibleAsciiAndStripsOuterQuotes) {
  struct Case {
    std::optional<std::string> header;
    std::string etag;
  };
  const Case cases[] = {{std::nullopt, ""},           {"\"abc\"", "abc"},      {"abc", "abc"},
                        {"W/\"weak\"", "W/\"weak"},   {"\"\"x\"\"", "x"},      {"a\tb", "a\tb"},
                        {"caf\xC3\xA9", ""},           {"a\x01", ""},           {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(clean_etag(c.header), c.etag) << c.header.value_or("<none>");
}

}  // namespace
}  // namespace velmora::core
