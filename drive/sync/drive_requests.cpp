// One form for every drive-service call, and the streamed storage transfers.
#include "drive/sync/drive_requests.h"


#include <cerrno>
#include <deque>
#include <iterator>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_record.h"
#include "base/os_error.h"
#include "base/percent_encoding.h"
#include "base/url.h"
#include "core/src/backend/login_refresh.h"
#include "core/src/backend/sync_time_limits.h"
#include "drive/service_client/drive_records.h"

namespace velmora::core {

namespace {

HttpStreamLimits stream_limits(std::optional<uint64_t> max_body = std::nullopt) {
  return sync_stream_limits(max_body);
}

// Headers that prove the login. send_drive_call adds them for the drive service;
// upload_to_storage_provider leaves them out, so the bearer token does not go to the storage
// address.
void add_session_headers(HttpRequest& request, const DriveSession& session) {
  request.headers.add("Authorization", "Bearer " + session.token);
  request.headers.add("X-App-Device-Id", session.device_id);
}

// Whole reply body into memory (bounded), the status alongside.
Result<HttpResponse> send_buffered(const HttpClient& client, const HttpRequest& request) {
  // The sink appends each piece to response.body through a reference, so response has to outlive
  // the stream call below. An HTTP error status is not judged here: it comes back as an ordinary
  // response, which lets send_drive_call look at a 401 itself.
  HttpResponse response;
  HttpBodySink sink;
  sink.on_data = [&response](std::string_view data) {
    response.body.append(data);
    return ok_status();
  };
  auto streamed = VEL_TRY(client.stream(request, sink, stream_limits(kDriveReplyLimit)));
  response.status = streamed.head.status;
  response.headers = std::move(streamed.head.headers);
  response.url = std::move(streamed.head.url);
  return response;
}

// Catches a reply whose HTTP status is fine but whose top-level "success" is the boolean false. A
// missing field, a non-boolean such as "false" in quotes, or a body that is not an object counts
// as no complaint, and the caller's reader judges it.
bool says_unsuccessful(const std::string& body) {
  // Listings are large; only a body that holds the word at all is parsed a second time.
  if (body.find("false") == std::string::npos) return false;
  if (!check_json_nesting(body).ok()) return false;  // the record reader then refuses it with the reason
  // Parsed without exceptions: malformed text gives a discarded value, which is not an object, so
  // the next line answers false.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return false;
  auto it = parsed.find("success");
  return it != parsed.end() && it->is_boolean() && !it->get<bool>();
}

// Record is deduced from the reader passed in, so one helper serves each reply type. A reader's
// error gets the call's own parse text as context.
template <class Record>
Result<Record> parse_reply(const std::string& body, Result<Record> (*reader)(std::string_view), const char* context) {
  auto record = reader(body);
  if (!record) return std::move(record).error().context(context);
  return record;
}

// The id is encoded before it joins the fixed parts: prefix "/desktop/user/files/", id "42" and
// suffix "/download" give "/desktop/user/files/42/download".
std::string id_route(std::string_view prefix, std::string_view id, std::string_view suffix = "") {
  return std::string(prefix) + percent_encode_query_value(id) + std::string(suffix);
}

}  // namespace

HttpRequest drive_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  apply_sync_connect_limit(request);
  return request;
}

// Returns the raw reply body once transport, status and the success field have passed, in that
// order. A transport failure carries texts.send; a bad status or a success of false carries
// texts.status. texts.parse is not read here, it is for callers that parse the body.
Result<std::string> send_drive_call(const DesktopCore& core, const DriveSession& session, std::string method,
                                    std::string_view route, std::optional<std::string> body,
                                    const DriveCallTexts& texts) {
  HttpRequest request = drive_request(std::move(method), session.kossam_base_url + std::string(route));
  add_session_headers(request, session);
  if (body) {
    request.headers.add("content-type", "application/json");
    request.body = std::move(body);
  }
  auto response = send_buffered(*core.auth_api.http, request);
  if (!response) return std::move(response).error().context(texts.send);
  // Reported before the status check below returns the error, and with the token this request
  // used, so the report concerns that login and not one that may have replaced it meanwhile.
  if (response->status == 401) drive_session_rejected(core, session.token);
  VEL_CHECK(error_for_status(*response).context(texts.status));
  if (says_unsuccessful(response->body))
    return Error("the drive service answered success false").context(texts.status);
  return std::move(response->body);
}

Result<std::vector<KossamFolder>> fetch_drive_bootstrap(const DesktopCore& core, const DriveSession& session) {
  static constexpr DriveCallTexts kTexts{"request Kossam bootstrap", "Kossam bootstrap returned an error",
                                         "parse Kossam bootstrap"};
  auto body = VEL_TRY(send_drive_call(core, session, "GET", "/desktop/user/bootstrap", std::nullopt, kTexts));
  return VEL_TRY(parse_reply(body, &read_bootstrap_response, kTexts.parse)).folders;
}

Result<std::vector<KossamFolder>> list_drive_folders(const DesktopCore& core, const DriveSession& session,
                                                     const std::optional<std::string>& parent_id) {
  static constexpr DriveCallTexts kTexts{"request Kossam folders", "Kossam folders returned an error",
                                         "parse Kossam folders"};
  std::string route = "/desktop/user/folders";
  if (parent_id) route += "?parentFolderId=" + percent_encode_query_value(*parent_id);
  auto body = VEL_TRY(send_drive_call(core, session, "GET", route, std::nullopt, kTexts));
  // The folder listing is read with the same reader as the bootstrap reply, so a change to that
  // reader affects both calls.
  return VEL_TRY(parse_reply(body, &read_bootstrap_response, kTexts.parse)).folders;
}

Result<std::vector<KossamFile>> list_drive_files(const DesktopCore& core, const DriveSession& session,
                                                 const std::optional<std::string>& folder_id) {
  static constexpr DriveCallTexts kTexts{"request Kossam files", "Kossam files returned an error",
                                         "parse Kossam files"};
  std::string route = "/desktop/user/files";
  if (folder_id) route += "?folderId=" + percent_encode_query_value(*folder_id);
  auto body = VEL_TRY(send_drive_call(core, session, "GET", route, std::nullopt, kTexts));
  return VEL_TRY(parse_reply(body, &read_files_response, kTexts.parse)).files;
}

Status delete_drive_file(const DesktopCore& core, const DriveSession& session, std::string_view id) {
  static constexpr DriveCallTexts kTexts{"delete Kossam file", "Kossam file delete returned an error", nullptr};
  // The reply body is dropped: send_drive_call has already checked it for a refusal, and with
  // nothing to parse the parse text can be null.
  VEL_TRY(send_drive_call(core, session, "DELETE", id_route("/desktop/user/files/", id), std::nullopt, kTexts));
  return {};
}

// Walks the folders breadth first, one request per folder, then lists the files of the top level
// and of each folder found. Any failed request fails the whole call, so a caller does not mistake
// a partial tree for a complete one.
Result<DriveTree> list_drive_tree(const DesktopCore& core, const DriveSession& session) {
  DriveTree tree;
  std::unordered_set<std::string> seen;
  std::deque<std::optional<std::string>> queue;
  auto take = [&](std::vector<KossamFolder>& reply) {
    for (auto& folder : reply) {
      // An id is taken once, however many replies hold it, which also ends the walk if folders
      // name each other as parents. If the bootstrap gives A and B and the top listing gives A and
      // C, just C is added by the second.
      if (!seen.insert(folder.id).second) continue;
      // The id is copied into the queue before the next line moves the folder away.
      queue.emplace_back(folder.id);
      tree.folders.push_back(std::move(folder));
    }
  };
  // No parent stands for the top level. It is queued ahead of the bootstrap's folders, so it is
  // listed first.
  queue.emplace_back(std::nullopt);
  auto top = VEL_TRY(fetch_drive_bootstrap(core, session));
  take(top);
  while (!queue.empty()) {
    // Moved out before pop_front destroys the element; a reference to it would dangle during the
    // request.
    auto parent = std::move(queue.front());
    queue.pop_front();
    auto listed = VEL_TRY(list_drive_folders(core, session, parent));
    take(listed);
  }
  // Each folder's files kept as listed, then moved once into a list of the whole size: appending to
  // one growing list moved every file listed before again at each of its growths.
  std::vector<std::vector<KossamFile>> listings;
  // One listing per folder plus one for the top level.
  listings.reserve(tree.folders.size() + 1);
  listings.push_back(VEL_TRY(list_drive_files(core, session, std::nullopt)));
  size_t total = listings.back().size();
  for (const auto& folder : tree.folders) {
    listings.push_back(VEL_TRY(list_drive_files(core, session, folder.id)));
    total += listings.back().size();
  }
  tree.files.reserve(total);
  // This is the range algorithm std::move, not the cast: it moves file by file into the space
  // reserved above. Files end up in the order of tree.folders, top-level files first.
  for (auto& listed : listings) std::move(listed.begin(), listed.end(), std::back_inserter(tree.files));
  return tree;
}

Result<DownloadResponse> request_drive_download(const DesktopCore& core, const DriveSession& session,
                                                std::string_view file_id) {
  static constexpr DriveCallTexts kTexts{"request Kossam file download", "Kossam file download returned an error",
                                         "parse Kossam file download"};
  auto body = VEL_TRY(
      send_drive_call(core, session, "POST", id_route("/desktop/user/files/", file_id, "/download"), std::nullopt, kTexts));
  return parse_reply(body, &read_download_response, kTexts.parse);
}

Result<KossamFile> set_drive_file_local_sync(const DesktopCore& core, const DriveSession& session,
                                             std::string_view file_id, std::string_view state) {
  static constexpr DriveCallTexts kTexts{"mark Nembra local sync state", "Nembra local sync update returned an error",
                                         "parse Nembra local sync update"};
  // Both pairs of braces matter: the inner one is a key and value, so the result is an object with
  // one field. With a single pair it would be an array of two strings.
  nlohmann::ordered_json body{{"localSyncState", state}};
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", id_route("/desktop/user/files/", file_id, "/local-sync"),
                                       body.dump(), kTexts));
  return VEL_TRY(parse_reply(reply, &read_file_mutation_response, kTexts.parse)).file;
}

// An address that does not parse matches nothing, not even itself. The qualified call picks the
// comparison of parsed addresses in the outer namespace.
bool same_origin(std::string_view a, std::string_view b) {
  auto left = parse_web_url(a);
  auto right = parse_web_url(b);
  return left.ok() && right.ok() && velmora::same_origin(*left, *right);
}

std::optional<std::string> fallback_stream_address(const std::optional<std::string>& stream,
                                                   std::string_view drive_base_url) {
  if (!stream) return std::nullopt;
  if (stream->starts_with("http://") || stream->starts_with("https://")) {
    if (!same_origin(*stream, drive_base_url)) return std::nullopt;
    return *stream;
  }
  return std::string(drive_base_url) + *stream;
}

// The header without its surrounding quotes: "abc" in quotes becomes abc. An absent header, or one
// with a byte outside tab and printable ASCII, gives an empty string, so callers must read empty
// as no usable tag.
std::string clean_etag(std::optional<std::string_view> header) {
  if (!header) return {};
  for (char c : *header) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return {};
  }
  std::string_view value = *header;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// Sends the file's bytes straight to the storage address and returns the cleaned tag of the reply,
// empty when there is none. An empty result is therefore still a successful upload.
Result<std::string> upload_to_storage_provider(const DesktopCore& core, const std::string& url,
                                               const UploadFile& file) {
  HttpRequest request = drive_request("PUT", url);
  // The body is drawn from the file's source while sending, not placed in request.body as
  // send_drive_call does.
  request.body_source = file.body_source();
  HttpResponseHead head;
  HttpBodySink sink;
  sink.on_head = [&head](const HttpResponseHead& h) {
    head = h;
    return ok_status();
  };
  auto streamed = core.http->stream(request, sink, stream_limits(kDriveReplyLimit));
  if (!streamed) return std::move(streamed).error().context("upload Kossam file to provider");
  // A stream that completed can still carry an error status, so the status is checked before the
  // tag is read.
  VEL_CHECK(error_for_status(streamed->head.status, streamed->head.url)
                .context("Kossam provider upload returned an error"));
  return clean_etag(streamed->head.headers.find("etag"));
}

}  // namespace velmora::core
