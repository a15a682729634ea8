// A fake drive service and two fake storage services ("wasabi", "b2") on 127.0.0.1 for tests and
// benchmarks. The drive service keeps a folder and file tree and answers the desktop routes from it;
// the storage services take presigned PUTs and GETs. All three record every request.
//
//   velmora::testing::FakeDriveService drive;
//   drive.add_folder({"f1", "Docs"});
//   ... a desktop session whose kossamBaseUrl is drive.base_url() ...
//   EXPECT_EQ(drive.requests_to("/drive/desktop/user/bootstrap").size(), 1u);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_server.h"

namespace velmora::testing {

struct FakeFolder {
  FakeFolder(std::string id_, std::string name_, std::optional<std::string> parent = std::nullopt,
             std::string key = "")
      : id(std::move(id_)), name(std::move(name_)), parent_id(std::move(parent)), default_key(std::move(key)) {}
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::string default_key;
};

struct FakeFile {
  FakeFile(std::string id_, std::string name_, std::optional<std::string> folder = std::nullopt,
           std::string content_ = "", std::string tier = "cloud", std::string state = "none")
      : id(std::move(id_)),
        name(std::move(name_)),
        folder_id(std::move(folder)),
        content(std::move(content_)),
        storage_tier(std::move(tier)),
        local_sync_state(std::move(state)) {}
  std::string id;
  std::string name;
  std::optional<std::string> folder_id;
  std::string content;
  std::string storage_tier;
  std::string local_sync_state;
  // The listed sha256 when it should differ from the content's own.
  std::optional<std::string> listed_sha256;
};

class FakeDriveService {
 public:
  FakeDriveService();
  ~FakeDriveService();
  FakeDriveService(const FakeDriveService&) = delete;
  FakeDriveService& operator=(const FakeDriveService&) = delete;

  // The desktop session's kossamBaseUrl: the drive server's origin followed by "/drive".
  std::string base_url() const;
  std::string origin() const;  // "http://127.0.0.1:<port>" of the drive server
  std::string storage_origin(std::string_view provider) const;

  void add_folder(FakeFolder folder);
  void add_file(FakeFile file);
  // A new version of a file made on the service (its digest and size follow its bytes).
  void set_content(const std::string& id, std::string content);
  void remove_folder(const std::string& id);
  void remove_file(const std::string& id);
  std::optional<FakeFile> file(const std::string& id) const;
  std::optional<FakeFolder> folder(const std::string& id) const;
  std::vector<FakeFile> files() const;
  std::vector<FakeFolder> folders() const;

  // Whether a new upload offers the provider's URL (both by default).
  void offer_storage(std::string_view provider, bool offered);
  // The reply status of a storage PUT (200 by default), and its etag header (none: no header).
  void set_storage_reply(std::string_view provider, int status, std::optional<std::string> etag);
  // The storage's PUT replies break off after their head, so the client cannot complete the upload.
  void break_storage_replies(std::string_view provider, bool broken);
  // The signed download's status (200 by default); the download reply's `download` entry on or off.
  void set_download_status(int status);
  void offer_signed_download(bool offered);
  // The download reply's fallbackBackendStream; the default is the drive's own stream path.
  void set_fallback_stream(std::optional<std::string> value);

  // The tree kept whole, as the service keeps it: a folder creation or upload into a folder it does
  // not hold is answered 404, and deleting a folder deletes everything below it. Off by default, so
  // tests may name parents they never added.
  void keep_tree_whole(bool on);
  // The next `count` requests to this drive route (path below base_url) are answered with `status` and
  // an error body, as the service answers a session it no longer accepts (401); later ones as usual.
  void fail_next(std::string route, int status, int count = 1);
  // Replaces the reply of one drive route (path below base_url, e.g. "/desktop/user/bootstrap").
  void on(std::string method, std::string route, LoopbackHandler handler);
  // Runs `hook` on every drive request before it is answered as usual, so a test can change the disk
  // while the client waits for a reply.
  void before_reply(std::function<void(const RecordedRequest&)> hook);
  // Blocks every drive request until released (or the service stops); counts them meanwhile.
  void hold_requests(bool on);
  // Returns once every drive request taken up has been served, also those whose client left before
  // the reply: what the service does after a cut-off request is then done.
  void wait_until_served() const;

  std::vector<RecordedRequest> requests() const;
  // Requests whose path is exactly base path + route.
  std::vector<RecordedRequest> requests_to(std::string_view route) const;
  std::vector<RecordedRequest> storage_requests(std::string_view provider) const;
  // Both storages' requests in the order they were handled, as "<provider> <method> <path>".
  std::vector<std::string> storage_log() const;
  void clear_requests();

  // Time spent inside the drive and storage handlers, and the most drive requests handled at once.
  std::chrono::nanoseconds handling_time() const;
  int max_concurrent_requests() const;

 private:
  void serve_drive(const RecordedRequest& request, httplib::Response& reply);
  void serve_storage(const std::string& provider, const RecordedRequest& request, httplib::Response& reply);
  nlohmann::json folder_json(const FakeFolder& folder) const;
  nlohmann::json file_json(const FakeFile& file) const;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  mutable std::condition_variable idle_;
  bool hold_ = false;
  std::function<void(const RecordedRequest&)> before_reply_;
  bool stopping_ = false;
  std::vector<FakeFolder> folders_;
  std::vector<FakeFile> files_;
  std::map<std::string, std::pair<int, int>> failing_;  // route -> (status, requests left)
  std::map<std::string, std::string> uploads_;  // upload id -> "folder\nname"
  std::map<std::string, std::string> uploaded_;  // upload id -> bytes of the first successful PUT
  std::map<std::string, bool> offered_{{"wasabi", true}, {"b2", true}};
  std::map<std::string, std::pair<int, std::optional<std::string>>> storage_reply_{
      {"wasabi", {200, "\"etag-wasabi\""}}, {"b2", {200, "\"etag-b2\""}}};
  std::map<std::string, bool> broken_replies_;
  std::vector<std::string> storage_log_;
  bool keep_tree_whole_ = false;
  int download_status_ = 200;
  bool signed_download_ = true;
  std::optional<std::optional<std::string>> fallback_stream_;
  uint64_t counter_ = 0;
  std::atomic<int64_t> handling_ns_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};

  LoopbackServer drive_;
  LoopbackServer wasabi_;
  LoopbackServer b2_;
};

}  // namespace velmora::testing
