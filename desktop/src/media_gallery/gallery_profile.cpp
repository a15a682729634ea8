// Fetch and publication of the gallery profile through the signed backend request. Neither ever
// fails a gallery command; their texts stay inside the gallery.
#include "desktop/src/media_gallery/gallery_profile.h"

#include "base/json_record.h"
#include "core/src/backend/signed_request.h"

namespace velmora::desktop::gallery {

// Maps the saved gallery profile to and from the backend's JSON, over one signed route that is
// read with GET and written with POST. A fetch unwraps the service record from the reply and hands
// it to the strict reader. A publication first asks whether the home server is enabled, then
// builds the body from the current status, the env file and the saved profile, and sends it.
// Failures come back as errors with the step's own text, so the caller decides what they mean.
JsonRecordSchema describe_json(const SavedMediaGalleryProfile*) {
  return json_record<SavedMediaGalleryProfile>("SavedMediaGalleryProfile",
                                               json_field("dbPassword", &SavedMediaGalleryProfile::db_password),
                                               json_field("oauthClientId", &SavedMediaGalleryProfile::oauth_client_id),
                                               json_field("oauthClientSecret",
                                                          &SavedMediaGalleryProfile::oauth_client_secret));
}

namespace {

constexpr const char* kProfileRoute = "/api/media-gallery/profile";

}  // namespace

// Only the message of the reader's error is kept, behind a prefix that tells a malformed profile
// from a failed request.
Result<SavedMediaGalleryProfile> read_saved_profile(const nlohmann::json& value) {
  auto profile = from_json_value<SavedMediaGalleryProfile>(value);
  if (!profile) return Error("parse Media Gallery profile: " + profile.error().message());
  return profile;
}

Result<SavedMediaGalleryProfile> fetch_media_gallery_profile(const core::DesktopCore& core) {
  auto response = core::send_signed_api_request(core, core::DashboardApiRequest{"GET", kProfileRoute, std::nullopt});
  if (!response) return Error(response.error().full());
  if (!response->ok) return Error("Media Gallery profile fetch failed");
  nlohmann::json service;
  // The object test comes first because the body may be any JSON value. Without the key, `service`
  // stays null, and the reader decides what a null record means.
  if (response->body.is_object() && response->body.contains("mediaGalleryService"))
    service = response->body["mediaGalleryService"];
  return read_saved_profile(service);
}

Result<nlohmann::json> media_gallery_profile_body(const MediaGalleryStatus& status, const MediaGalleryPaths& paths,
                                                  const SavedMediaGalleryProfile& saved, bool home_server_enabled) {
  // The env file wins over the saved profile, so the published password is the one on this
  // machine; the saved one fills in only when the file yields none.
  const std::string db_password = read_env_value(paths.env_file, "DB_PASSWORD").value_or(saved.db_password);
  const std::string client_id = resolve_oauth_client_id(paths, saved);
  auto client_secret = resolve_oauth_client_secret(paths, saved);
  // Only the client secret can fail here, and it stops the build before any field is set, so no
  // partial body is returned.
  if (!client_secret) return std::move(client_secret).error();
  nlohmann::json body = nlohmann::json::object();
  body["provider"] = "immich";
  body["installed"] = status.installed;
  body["installState"] = status.install_state;
  body["health"] = status.running ? "online" : "offline";
  body["version"] = kImmichVersion;
  body["immichUrl"] = status.immich_url;
  body["lanUrl"] = status.lan_url;
  // Taken from the flag and not from `status.zendral_url`, which status_from leaves empty.
  body["zendralUrl"] = home_server_enabled ? kZendralGalleryUrl : "";
  body["mediaDir"] = status.media_dir;
  body["photosDir"] = status.photos_dir;
  body["videosDir"] = status.videos_dir;
  body["backupsDir"] = status.backups_dir;
  body["extensionDir"] = status.extension_dir;
  body["composeFile"] = status.compose_file;
  body["envFile"] = status.env_file;
  body["dbPassword"] = db_password;
  body["oauthClientId"] = client_id;
  body["oauthClientSecret"] = *client_secret;
  return body;
}

Status publish_media_gallery_profile(const core::DesktopCore& core, const HomeServerEnabled& home_server_enabled,
                                     const MediaGalleryStatus& status, const MediaGalleryPaths& paths,
                                     const SavedMediaGalleryProfile& saved) {
  // Calling an empty std::function throws, so an unset callback is tested first and counts as
  // disabled.
  const bool enabled = home_server_enabled && home_server_enabled(core);
  auto body = media_gallery_profile_body(status, paths, saved, enabled);
  if (!body) return std::move(body).error();
  auto response = core::send_signed_api_request(core, core::DashboardApiRequest{"POST", kProfileRoute, *body});
  if (!response) return Error(response.error().full());
  if (!response->ok) return Error("Media Gallery profile publish failed");
  return {};
}

}  // namespace velmora::desktop::gallery
