// The fake drive service's routes over its in-memory tree, and the two storage fakes.
#include "tests/support/fake_drive_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

namespace velmora::testing {

namespace {

// The digest the service reports for a file's bytes.
std::string sha256_of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  // EVP_Digest hashes the whole buffer in one call and writes the digest size to length, 32 bytes
  // for SHA-256. The loop then writes two lowercase digits per byte, high half first: 0xAF becomes
  // "af", so the result has 64 characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

using json = nlohmann::json;

constexpr std::string_view kBase = "/drive";

// Turns each complete %XX into its byte and copies other text as it stands, so "a%20b" gives "a
// b", while "%zz" and a cut-off "%4" at the end stay literal. A plus sign is not turned into a
// space.
std::string decode_percent(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound asks for two characters after the percent sign; without it, hex() would read past
    // the end of the view.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The value of one query parameter, percent-decoded; none when absent.
std::optional<std::string> query_value(const std::string& query, std::string_view name) {
  size_t start = 0;
  // Walks the pairs between ampersands. For "a=1&b=2" and name "b", the first pass sees "a=1" and
  // moves start to 4, the second finds "b=2". After the last pair start is size + 1, which ends
  // the loop.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    size_t eq = pair.find('=');
    // With no equals sign eq is npos, so the whole pair counts as the name and the value is an
    // empty string, which differs from the nullopt of an absent parameter. The first match wins,
    // and names are compared before any decoding.
    if (pair.substr(0, eq) == name) return decode_percent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

void reply_json(httplib::Response& reply, int status, const json& body) {
  reply.status = status;
  reply.set_content(body.dump(), "application/json");
}

}  // namespace

// Routes the three servers into this object: drive requests pass the counter, the hold and the
// hook before serve_drive, while storage requests go straight to serve_storage. The handlers
// capture this, which is why the class cannot be copied.
FakeDriveService::FakeDriveService() {
  drive_.on_any([this](const RecordedRequest& request, httplib::Response& reply) {
    std::function<void(const RecordedRequest&)> hook;
    // Counted before the wait below, so held requests show up in max_concurrent_requests() and
    // keep wait_until_served() waiting.
    int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 2, if
    // another thread has just stored 4, seen becomes 4 and the loop ends without lowering it.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !hold_ || stopping_; });
      // The hook is copied under the lock but run after it is released, so it may call this
      // object's own methods; mutex_ is not recursive and they would deadlock otherwise.
      hook = before_reply_;
    }
    if (hook) hook(request);
    // The clock starts after the hold and the hook, so handling_time() leaves both out. Time spent
    // waiting for mutex_ inside serve_drive does count.
    auto start = std::chrono::steady_clock::now();
    serve_drive(request, reply);
    handling_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    {
      // The count is atomic, yet it drops under the mutex so that wait_until_served() cannot check
      // it, miss this change and then sleep through the notification.
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    idle_.notify_all();
  });
  wasabi_.on_any([this](const RecordedRequest& request, httplib::Response& reply) {
    auto start = std::chrono::steady_clock::now();
    serve_storage("wasabi", request, reply);
    handling_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  });
  b2_.on_any([this](const RecordedRequest& request, httplib::Response& reply) {
    auto start = std::chrono::steady_clock::now();
    serve_storage("b2", request, reply);
    handling_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  });
}

// Lets held requests finish even if hold_ is still on, since their wait also ends on stopping_.
// The servers are the last members of the class and so are destroyed first, before the mutex and
// the tree their handlers use.
FakeDriveService::~FakeDriveService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
}

std::string FakeDriveService::origin() const { return drive_.url(); }
std::string FakeDriveService::base_url() const { return drive_.url() + std::string(kBase); }
// Every name other than "b2" gets the wasabi server's origin.
std::string FakeDriveService::storage_origin(std::string_view provider) const {
  return provider == "b2" ? b2_.url() : wasabi_.url();
}

// Ids are not checked for duplicates. Folders are listed in the order they were added, and
// folder() returns the first match.
void FakeDriveService::add_folder(FakeFolder folder) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(folder));
}
void FakeDriveService::add_file(FakeFile file) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(file));
}
// Changes only the bytes; file_json works out size and digest at each listing. A file with
// listed_sha256 set keeps reporting that digest, and an unknown id changes nothing.
void FakeDriveService::set_content(const std::string& id, std::string content) {
  std::lock_guard lock(mutex_);
  for (auto& f : files_)
    if (f.id == id) f.content = content;
}
void FakeDriveService::keep_tree_whole(bool on) {
  std::lock_guard lock(mutex_);
  keep_tree_whole_ = on;
}
// Takes out this folder alone, even with keep_tree_whole on. Its files then turn up in the root
// listing because their folder is unknown, while its subfolders are listed only under the removed
// id.
void FakeDriveService::remove_folder(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(folders_, [&](const FakeFolder& f) { return f.id == id; });
}
void FakeDriveService::remove_file(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const FakeFile& f) { return f.id == id; });
}
// Hands out a copy, since a reference into files_ would outlive the lock and could dangle once a
// request changes the vector.
std::optional<FakeFile> FakeDriveService::file(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : files_)
    if (f.id == id) return f;
  return std::nullopt;
}
std::optional<FakeFolder> FakeDriveService::folder(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : folders_)
    if (f.id == id) return f;
  return std::nullopt;
}
std::vector<FakeFile> FakeDriveService::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}
std::vector<FakeFolder> FakeDriveService::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

void FakeDriveService::offer_storage(std::string_view provider, bool offered) {
  std::lock_guard lock(mutex_);
  offered_[std::string(provider)] = offered;
}
void FakeDriveService::set_storage_reply(std::string_view provider, int status, std::optional<std::string> etag) {
  std::lock_guard lock(mutex_);
  storage_reply_[std::string(provider)] = {status, std::move(etag)};
}
void FakeDriveService::break_storage_replies(std::string_view provider, bool broken) {
  std::lock_guard lock(mutex_);
  broken_replies_[std::string(provider)] = broken;
}
// A second call for the same route replaces the status and the remaining count instead of adding
// to them.
void FakeDriveService::fail_next(std::string route, int status, int count) {
  std::lock_guard lock(mutex_);
  failing_[std::move(route)] = {status, count};
}

void FakeDriveService::set_download_status(int status) {
  std::lock_guard lock(mutex_);
  download_status_ = status;
}
void FakeDriveService::offer_signed_download(bool offered) {
  std::lock_guard lock(mutex_);
  signed_download_ = offered;
}
// The member is an optional inside an optional. Until this is called the outer one is empty and
// the default path is sent; passing nullopt fills the outer one with an empty inner one, which
// leaves the field out of the reply.
void FakeDriveService::set_fallback_stream(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  fallback_stream_ = std::move(value);
}

void FakeDriveService::before_reply(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  before_reply_ = std::move(hook);
}

// The handler is registered as given: this class puts no authorization check, hold, hook or
// counting around it.
void FakeDriveService::on(std::string method, std::string route, LoopbackHandler handler) {
  drive_.on(std::move(method), std::string(kBase) + route, std::move(handler));
}

void FakeDriveService::hold_requests(bool on) {
  {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  // Waiters test hold_ again when woken, so this is harmless when the hold has just been turned
  // on.
  released_.notify_all();
}

std::vector<RecordedRequest> FakeDriveService::requests() const { return drive_.requests(); }
std::vector<RecordedRequest> FakeDriveService::requests_to(std::string_view route) const {
  std::vector<RecordedRequest> out;
  // The route starts below the base: "/desktop/user/files" is compared with
  // "/drive/desktop/user/files".
  const std::string path = std::string(kBase) + std::string(route);
  for (auto& r : drive_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}
std::vector<RecordedRequest> FakeDriveService::storage_requests(std::string_view provider) const {
  return provider == "b2" ? b2_.requests() : wasabi_.requests();
}
std::vector<std::string> FakeDriveService::storage_log() const {
  std::lock_guard lock(mutex_);
  return storage_log_;
}
void FakeDriveService::clear_requests() {
  {
    std::lock_guard lock(mutex_);
    storage_log_.clear();
  }
  drive_.clear_requests();
  wasabi_.clear_requests();
  b2_.clear_requests();
}

std::chrono::nanoseconds FakeDriveService::handling_time() const { return std::chrono::nanoseconds(handling_ns_.load()); }
// Returns at once when nothing is in flight. Held requests are in flight too, so release them
// first or this blocks.
void FakeDriveService::wait_until_served() const {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

int FakeDriveService::max_concurrent_requests() const { return max_in_flight_.load(); }

// Takes no lock because serve_drive calls it with mutex_ already held. A top-level folder gets an
// explicit null parent, not a missing field.
json FakeDriveService::folder_json(const FakeFolder& folder) const {
  json out{{"id", folder.id}, {"name", folder.name}, {"defaultKey", folder.default_key}};
  out["parentFolderId"] = folder.parent_id ? json(*folder.parent_id) : json(nullptr);
  return out;
}

json FakeDriveService::file_json(const FakeFile& file) const {
  json out{{"id", file.id},
           {"name", file.name},
           {"sizeBytes", file.content.size()},
           {"mimeType", "application/octet-stream"},
           {"sha256", file.listed_sha256 ? *file.listed_sha256 : sha256_of(file.content)},
           {"storageTier", file.storage_tier},
           {"localSyncState", file.local_sync_state}};
  out["folderId"] = file.folder_id ? json(*file.folder_id) : json(nullptr);
  return out;
}

// Checks the headers, then the base path, then a planned failure, and only then tries the routes
// in order. From the planned failure on, mutex_ is held to the end, so each request sees and
// changes the tree as one step.
void FakeDriveService::serve_drive(const RecordedRequest& request, httplib::Response& reply) {
  const std::string expected_auth = "Bearer ";
  // Only the scheme and the presence of the device header are checked, so tests may use whatever
  // token they like.
  auto auth = request.header("Authorization");
  if (!auth || !auth->starts_with(expected_auth) || !request.header("X-App-Device-Id")) {
    reply_json(reply, 401, {{"success", false}, {"error", "unauthorized"}});
    return;
  }
  if (!request.path.starts_with(kBase)) {
    reply_json(reply, 404, {{"success", false}});
    return;
  }
  const std::string route = request.path.substr(kBase.size());
  const std::string& method = request.method;
  // With exceptions off, an empty or malformed body gives a discarded value instead of throwing,
  // which lets GET requests pass through here. contains() is false on such a value.
  json body = json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  // Matches the route whatever the method. With a count of 2, two requests get the status and the
  // third is answered as usual; the spent entry stays in the map at 0.
  if (auto failing = failing_.find(route); failing != failing_.end() && failing->second.second > 0) {
    --failing->second.second;
    reply_json(reply, failing->second.first, {{"success", false}, {"error", "unauthorized"}});
    return;
  }

  auto list_folders = [&](const std::optional<std::string>& parent) {
    json out = json::array();
    // Compares optionals, so an empty parent picks exactly the folders that have no parent.
    for (const auto& f : folders_)
      if (f.parent_id == parent) out.push_back(folder_json(f));
    return out;
  };
  // Gets the id between prefix and suffix: "/desktop/user/files/f1/download" gives "f1". A slash
  // in the middle means another route. Decoding comes after that test, so an id holding an encoded
  // slash still counts as one segment.
  auto split_id = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
    if (!route.starts_with(prefix) || !std::string_view(route).ends_with(suffix)) return std::nullopt;
    std::string_view middle(route);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - suffix.size());
    if (middle.empty() || middle.find('/') != std::string_view::npos) return std::nullopt;
    return decode_percent(middle);
  };

  if (method == "GET" && route == "/desktop/user/bootstrap") {
    reply_json(reply, 200, {{"success", true}, {"folders", list_folders(std::nullopt)}});
    return;
  }
  if (method == "GET" && route == "/desktop/user/folders") {
    reply_json(reply, 200, {{"success", true}, {"folders", list_folders(query_value(request.query, "parentFolderId"))}});
    return;
  }
  if (method == "GET" && route == "/desktop/user/files") {
    auto folder = query_value(request.query, "folderId");
    json out = json::array();
    // The root listing also carries files whose folder is empty or unknown to the service.
    auto in_root = [&](const FakeFile& f) {
      return !f.folder_id || f.folder_id->empty() ||
             std::none_of(folders_.begin(), folders_.end(), [&](const FakeFolder& d) { return d.id == *f.folder_id; });
    };
    // With a folderId the match is exact, and the folder need not exist. A file in an unknown
    // folder "f9" is thus listed both under folderId=f9 and in the root.
    for (const auto& f : files_)
      if (folder ? f.folder_id == folder : in_root(f)) out.push_back(file_json(f));
    reply_json(reply, 200, {{"success", true}, {"files", out}});
    return;
  }
  auto unknown_parent = [&](const char* field) {
    // A missing or non-string field counts as no parent given, so such a request goes on to the
    // routes below.
    if (!keep_tree_whole_ || !body.contains(field) || !body[field].is_string()) return false;
    const std::string id = body[field].get<std::string>();
    return std::none_of(folders_.begin(), folders_.end(), [&](const FakeFolder& f) { return f.id == id; });
  };
  // Has to come before the two creation routes, so that a refused request adds nothing and uses up
  // no id.
  if (method == "POST" && (route == "/desktop/user/folders" || route == "/desktop/user/uploads") &&
      unknown_parent(route == "/desktop/user/folders" ? "parentFolderId" : "folderId")) {
    reply_json(reply, 404, {{"success", false}, {"error", "folder not found"}});
    return;
  }
  if (method == "POST" && route == "/desktop/user/folders") {
    // One counter serves folders, uploads and files, so numbers are unique across kinds but not
    // consecutive within one: folder-1, upload-2, file-3.
    FakeFolder folder{"folder-" + std::to_string(++counter_), body.value("name", ""), std::nullopt, ""};
    if (body.contains("parentFolderId")) folder.parent_id = body["parentFolderId"].get<std::string>();
    folders_.push_back(folder);
    reply_json(reply, 200, {{"success", true}, {"folder", folder_json(folder)}});
    return;
  }
  // Other methods fall out of this loop. A POST to "/desktop/user/files/register-local" also
  // parses here, with id "register-local", and must reach its own route further down.
  for (std::string_view kind : {"/desktop/user/folders/", "/desktop/user/files/"}) {
    auto id = split_id(kind, "");
    if (!id) continue;
    const bool folder_route = kind == "/desktop/user/folders/";
    if (method == "PATCH") {
      bool found = false;
      if (folder_route) {
        for (auto& f : folders_)
          if (f.id == *id) f.name = body.value("name", f.name), found = true;
      } else {
        for (auto& f : files_)
          if (f.id == *id) f.name = body.value("name", f.name), found = true;
      }
      reply_json(reply, found ? 200 : 404, {{"success", found}});
      return;
    }
    if (method == "DELETE") {
      if (folder_route && keep_tree_whole_) {
        // Everything below the folder goes with it.
        std::set<std::string> gone{*id};
        // Repeats until a pass adds nothing, because a child may stand before its parent in
        // folders_. With c (in b), b (in a), a and a deleted, the first pass adds b, the second c,
        // the third ends the loop. Folders that form a cycle end it too, since insert reports
        // known ids as not new.
        for (bool more = true; more;) {
          more = false;
          for (const auto& f : folders_)
            if (f.parent_id && gone.contains(*f.parent_id) && gone.insert(f.id).second) more = true;
        }
        std::erase_if(files_, [&](const FakeFile& f) { return f.folder_id && gone.contains(*f.folder_id); });
        // Leaves the folder itself for the erase below, whose count decides between 200 and 404.
        std::erase_if(folders_, [&](const FakeFolder& f) { return f.id != *id && gone.contains(f.id); });
      }
      size_t removed = folder_route ? std::erase_if(folders_, [&](const FakeFolder& f) { return f.id == *id; })
                                    : std::erase_if(files_, [&](const FakeFile& f) { return f.id == *id; });
      reply_json(reply, removed ? 200 : 404, {{"success", removed > 0}});
      return;
    }
  }
  if (method == "POST" && route == "/desktop/user/uploads") {
    std::string upload_id = "upload-" + std::to_string(++counter_);
    std::string folder = body.contains("folderId") ? body["folderId"].get<std::string>() : std::string();
    // Keeps both values for the complete call in one string: "folder-1\na.txt", or "\na.txt" for
    // an upload into the root.
    uploads_[upload_id] = folder + "\n" + body.value("originalFilename", "");
    json urls = json::object();
    for (std::string provider : {"wasabi", "b2"}) {
      // A provider that is not offered is left out of uploadUrls; with both off the object is
      // empty.
      if (!offered_[provider]) continue;
      const std::string origin = provider == "b2" ? b2_.url() : wasabi_.url();
      urls[provider] = {{"provider", provider},
                        {"method", "POST"},
                        {"url", origin + "/put/" + upload_id + "?signature=secret-" + provider},
                        {"expiresInSeconds", 900}};
    }
    reply_json(reply, 200,
               {{"success", true},
                {"upload", {{"uploadId", upload_id}, {"folderId", folder}, {"uploadUrls", urls}}}});
    return;
  }
  if (auto id = split_id("/desktop/user/uploads/", "/complete"); id && method == "POST") {
    auto it = uploads_.find(*id);
    if (it == uploads_.end()) {
      reply_json(reply, 404, {{"success", false}});
      return;
    }
    // Cuts at the first newline. For "folder-1\na.txt" cut is 8 and the name starts at 9; for
    // "\na.txt" cut is 0 and the file gets no folder.
    size_t cut = it->second.find('\n');
    // If no storage request stored bytes under this id, the lookup yields an empty string and the
    // file is created empty.
    FakeFile file{"file-" + std::to_string(++counter_), it->second.substr(cut + 1), std::nullopt,
                  uploaded_[*id]};
    if (cut > 0) file.folder_id = it->second.substr(0, cut);
    files_.push_back(file);
    reply_json(reply, 200, {{"success", true}});
    return;
  }
  if (method == "POST" && route == "/desktop/user/files/register-local") {
    // Without a folderId the file gets an empty folder id, not none; the root listing accepts
    // both. Its content is empty, so it is listed with size 0.
    FakeFile file{"file-" + std::to_string(++counter_), body.value("originalFilename", ""),
                  body.value("folderId", ""), "", "nembra_relay", "synced"};
    files_.push_back(file);
    reply_json(reply, 200, {{"success", true}, {"file", file_json(file)}});
    return;
  }
  if (auto id = split_id("/desktop/user/files/", "/download"); id && method == "POST") {
    // The id is not looked up here, so an unknown file still gets this reply; the 404 comes when
    // the signed URL or the stream path is fetched.
    json out{{"fileId", *id}, {"fallbackAvailable", true}};
    if (signed_download_)
      out["download"] = {{"provider", "wasabi"},
                         {"method", "GET"},
                         {"url", wasabi_.url() + "/get/" + *id + "?signature=secret-download"},
                         {"expiresInSeconds", 300}};
    std::optional<std::string> stream = "/desktop/user/files/" + *id + "/stream";
    if (fallback_stream_) stream = *fallback_stream_;
    if (stream) out["fallbackBackendStream"] = *stream;
    reply_json(reply, 200, out);
    return;
  }
  if (auto id = split_id("/desktop/user/files/", "/stream"); id && method == "GET") {
    for (const auto& f : files_)
      if (f.id == *id) {
        reply.status = 200;
        reply.set_content(f.content, "application/octet-stream");
        return;
      }
    reply_json(reply, 404, {{"success", false}});
    return;
  }
  if (auto id = split_id("/desktop/user/files/", "/local-sync"); id && method == "POST") {
    for (auto& f : files_)
      if (f.id == *id) {
        f.local_sync_state = body.value("localSyncState", "");
        reply_json(reply, 200, {{"success", true}, {"file", file_json(f)}});
        return;
      }
    reply_json(reply, 404, {{"success", false}});
    return;
  }
  reply_json(reply, 404, {{"success", false}, {"error", "no such route"}});
}

void FakeDriveService::serve_storage(const std::string& provider, const RecordedRequest& request,
                                     httplib::Response& reply) {
  std::lock_guard lock(mutex_);
  // Logged before any check, so requests answered with 404 appear as well. The shared mutex gives
  // both storages one common order.
  storage_log_.push_back(provider + " " + request.method + " " + request.path);
  if (request.method == "PUT" && request.path.starts_with("/put/")) {
    auto [status, etag] = storage_reply_[provider];
    reply.status = status;
    if (etag) reply.set_header("ETag", *etag);
    // Returns before the bytes are stored, so a broken reply leaves nothing for the complete call
    // to pick up.
    if (broken_replies_[provider]) {
      // A chunked body whose first chunk never comes: the connection closes after the head.
      reply.set_chunked_content_provider("application/octet-stream",
                                         [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    // Both providers share the upload id, and try_emplace keeps the first bytes stored: a later
    // PUT for the same id, to either storage, does not replace them. The 5 is the length of
    // "/put/".
    if (status >= 200 && status <= 299) uploaded_.try_emplace(request.path.substr(5), request.body);
    return;
  }
  if (request.method == "GET" && request.path.starts_with("/get/")) {
    reply.status = download_status_;
    // A failing status goes out without a body and before the lookup, so it applies to unknown ids
    // too.
    if (download_status_ < 200 || download_status_ > 299) return;
    std::string id = decode_percent(request.path.substr(5));
    for (const auto& f : files_)
      if (f.id == id) {
        reply.set_content(f.content, "application/octet-stream");
        return;
      }
    reply.status = 404;
    return;
  }
  reply.status = 404;
}

}  // namespace velmora::testing
