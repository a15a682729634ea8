// The push of one job: field checks first, then the drive calls in order. An upload's file is opened
// once through the open drive folder; its bytes are hashed and sent in pieces from that descriptor.
#include "core/src/sync/mutation_push.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/percent_encoding.h"
#include "base/utf8.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/sync/drive_folder.h"
#include "core/src/sync/drive_requests.h"
#include "core/src/sync/upload_file.h"

namespace velmora::core {

namespace {

using ordered_json = nlohmann::ordered_json;

// Where the upload's file lies, reached from the drive root through open folders; none when it need
// not be sent (an ignored name). A path outside the root or through a link is refused.
Result<std::optional<UploadPlace>> upload_place(const DesktopCore& core, const std::filesystem::path& path,
                                                const char* read_failure) {
  auto root = open_local_drive_folder(core);
  if (!root) return std::move(root).error().context(read_failure);
  auto place = open_upload_place(*root, path);
  if (!place) return std::move(place).error().context(read_failure);
  if (!*place) return Error("unsafe Kossam upload path " + to_lossy_utf8(path.string()));
  // An ignored name is a success without a place: both upload functions then return at once,
  // before the file is opened or a request is sent. The checks before it yield errors, so the job
  // fails instead.
  if (is_ignored_local_name((*place)->parent.entry_path((*place)->name))) return std::optional<UploadPlace>();
  return place;
}

std::optional<std::string> upload_file_name(const MutationJob& job, const std::filesystem::path& path) {
  // The job's own name wins. Otherwise the last path component is used, so "/a/b.txt" gives
  // "b.txt".
  if (job.remote_name) return job.remote_name;
  std::string last = path.filename().string();
  // A path ending in a separator has an empty last component. Invalid UTF-8 is turned away here
  // because the JSON library throws when it serialises such a string.
  if (last.empty() || !is_valid_utf8(last)) return std::nullopt;
  return last;
}

Result<LocalItem> stored_item(const DesktopCore& core, const std::string& id, const char* missing) {
  // Rename and delete use this row to learn whether the id belongs to a folder or a file, which
  // picks the route and the error texts. A missing row stops the job before a request is sent.
  auto item = VEL_TRY(local_item_path(core, id));
  if (!item) return Error(missing);
  return std::move(*item);
}

Status push_create_folder(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  if (!job.remote_name) return Error("folder create mutation is missing a name");
  static constexpr DriveCallTexts kTexts{"create Kossam folder", "Kossam folder create returned an error",
                                         "parse Kossam folder create"};
  ordered_json body{{"name", *job.remote_name}};
  // Without a parent id the field is left out of the body, not sent as null.
  if (job.remote_parent_id) body["parentFolderId"] = *job.remote_parent_id;
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", "/desktop/user/folders", body.dump(), kTexts));
  // The reply is parsed to confirm its form, and its content is then dropped: no local row is
  // written here.
  auto parsed = read_folder_mutation_response(reply);
  if (!parsed) return std::move(parsed).error().context(kTexts.parse);
  return {};
}

Status push_rename(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  if (!job.item_id) return Error("rename mutation is missing item id");
  if (!job.remote_name) return Error("rename mutation is missing a name");
  auto item = VEL_TRY(stored_item(core, *job.item_id, "renamed item is missing from metadata"));
  // The parse text is null in both sets because the reply to a rename is not parsed.
  static constexpr DriveCallTexts kFolder{"rename Kossam folder", "Kossam folder rename returned an error", nullptr};
  static constexpr DriveCallTexts kFile{"rename Kossam file", "Kossam file rename returned an error", nullptr};
  // The id is percent-encoded before it joins the path, so a reserved character in it does not
  // change the route.
  const std::string route = std::string(item.is_folder ? "/desktop/user/folders/" : "/desktop/user/files/") +
                            percent_encode_query_value(*job.item_id);
  ordered_json body{{"name", *job.remote_name}};
  VEL_TRY(send_drive_call(core, session, "PATCH", route, body.dump(), item.is_folder ? kFolder : kFile));
  return {};
}

Status push_delete(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  if (!job.item_id) return Error("delete mutation is missing item id");
  auto item = VEL_TRY(stored_item(core, *job.item_id, "deleted item is missing from metadata"));
  static constexpr DriveCallTexts kFolder{"delete Kossam folder", "Kossam folder delete returned an error", nullptr};
  static constexpr DriveCallTexts kFile{"delete Kossam file", "Kossam file delete returned an error", nullptr};
  const std::string route = std::string(item.is_folder ? "/desktop/user/folders/" : "/desktop/user/files/") +
                            percent_encode_query_value(*job.item_id);
  // The delete carries no body. The local row is left alone here; this function just reports
  // whether the drive call went through.
  VEL_TRY(send_drive_call(core, session, "DELETE", route, std::nullopt, item.is_folder ? kFolder : kFile));
  return {};
}

// Registers the file by name, size and hash without sending its bytes, then stores the row that
// comes back.
Status push_relay_file(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                       const std::filesystem::path& path) {
  auto place = VEL_TRY(upload_place(core, path, "read local Nembra file"));
  if (!place) return {};
  // This check follows the place check, so a file with an ignored name succeeds even when its job
  // has no parent id.
  if (!job.remote_parent_id) return Error("Nembra local file is missing a remote parent folder");
  auto file = VEL_TRY_CTX(UploadFile::open(*place), "read local Nembra file");
  auto name = upload_file_name(job, path);
  if (!name) return Error("Nembra local file is missing a filename");
  static constexpr DriveCallTexts kTexts{"register local Nembra file",
                                         "Nembra local file registration returned an error",
                                         "parse Nembra local file registration"};
  ordered_json body{{"folderId", *job.remote_parent_id},
                    {"originalFilename", *name},
                    {"mimeType", "application/octet-stream"},
                    {"sizeBytes", file.size()},
                    {"sha256", file.sha256_hex()}};
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", "/desktop/user/files/register-local", body.dump(), kTexts));
  auto parsed = read_file_mutation_response(reply);
  if (!parsed) return std::move(parsed).error().context(kTexts.parse);
  std::vector<KossamFile> files{parsed->file};
  // Storing the returned file and rebuilding the paths makes it known: build_known_path_set
  // compares relative paths, so without both steps the next scan would queue the file again.
  VEL_CHECK(upsert_file_item(core.database, files));
  return rebuild_relative_paths(core.database);
}

// Runs in three stages: create the upload, send the bytes to the storage targets named in the
// reply, then complete it with the etags received. An error in one stage returns before the next
// begins.
Status push_cloud_upload(const DesktopCore& core, const DriveSession& session, const MutationJob& job,
                         const std::filesystem::path& path) {
  auto place = VEL_TRY(upload_place(core, path, "read local Kossam upload file"));
  if (!place) return {};
  auto file = VEL_TRY_CTX(UploadFile::open(*place), "read local Kossam upload file");
  auto name = upload_file_name(job, path);
  if (!name) return Error("upload mutation is missing a filename");

  static constexpr DriveCallTexts kCreate{"create Kossam upload", "Kossam upload create returned an error",
                                          "parse Kossam upload create"};
  // This JSON type keeps insertion order, so folderId, when there is one, comes first in the body.
  ordered_json create;
  if (job.remote_parent_id) create["folderId"] = *job.remote_parent_id;
  create["originalFilename"] = *name;
  create["mimeType"] = "application/octet-stream";
  create["sizeBytes"] = file.size();
  // The hash is announced before the bytes are sent and repeated on completion, both times from
  // the same open file that the transfers read.
  create["expectedSha256"] = file.sha256_hex();
  auto reply = VEL_TRY(send_drive_call(core, session, "POST", "/desktop/user/uploads", create.dump(), kCreate));
  auto parsed = read_create_upload_response(reply);
  if (!parsed) return std::move(parsed).error().context(kCreate.parse);
  // A reference into the parsed reply, which therefore has to outlive the transfers and the
  // completion call.
  const UploadSession& upload = parsed->upload;

  std::vector<std::string> failures;
  std::optional<std::string> wasabi_etag, b2_etag;
  // A missing target leaves neither an etag nor a failure. A failed transfer is noted instead of
  // returned, so the other target still gets its turn.
  auto put = [&](const std::optional<SignedProviderUrl>& target, std::optional<std::string>& etag) {
    if (!target) return;
    auto sent = upload_to_storage_provider(core, target->url, file);
    if (sent)
      etag = std::move(*sent);
    else
      failures.push_back(sent.error().message());
  };
  // Both targets are tried one after the other, whatever the first result was, and the same open
  // file serves both.
  put(upload.upload_urls.wasabi, wasabi_etag);
  put(upload.upload_urls.b2, b2_etag);
  // One etag is enough to go on. With none, the messages are joined in the order tried, so "x" and
  // "y" become "x; y"; if the reply named no target at all, the list is empty.
  if (!wasabi_etag && !b2_etag) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
    return Error("Kossam upload failed before cloud storage accepted the file: " + joined);
  }

  static constexpr DriveCallTexts kComplete{"complete Kossam upload", "Kossam upload complete returned an error",
                                            nullptr};
  ordered_json complete{{"sha256", file.sha256_hex()}};
  // Just the targets that returned an etag are named. If the first transfer fails and the second
  // succeeds, the body holds "sha256" and "b2" alone.
  if (wasabi_etag) complete["wasabi"] = ordered_json{{"etag", *wasabi_etag}};
  if (b2_etag) complete["b2"] = ordered_json{{"etag", *b2_etag}};
  // The upload id from the create reply ties this call to that upload. A failure here fails the
  // job even though the bytes were sent, and pushing it again starts from a new create call.
  VEL_TRY(send_drive_call(core, session, "POST",
                          "/desktop/user/uploads/" + percent_encode_query_value(upload.upload_id) + "/complete",
                          complete.dump(), kComplete));
  return {};
}

}  // namespace

Status push_mutation(const DesktopCore& core, const DriveSession& session, const MutationJob& job) {
  switch (job.type) {
    case MutationType::CreateFolder: return push_create_folder(core, session, job);
    case MutationType::Rename: return push_rename(core, session, job);
    case MutationType::Delete: return push_delete(core, session, job);
    // Uploads leave the switch because their route depends on the local path: files in the relay
    // area are registered, the others are sent to cloud storage.
    case MutationType::Upload: break;
  }
  const auto root = local_drive_root(core);
  const std::filesystem::path path(job.local_path);
  if (is_relay_path(path, root)) return push_relay_file(core, session, job, path);
  return push_cloud_upload(core, session, job, path);
}

}  // namespace velmora::core
