// The stack's files with their exact bytes. Generated secrets come from the operating system's random
// source; a value that would break the environment file's line structure is never written there.
#include "desktop/src/media_gallery/gallery_files.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/random.h"

namespace velmora::desktop::gallery {

namespace {

constexpr const char* kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kDbPasswordLength = 30;
constexpr size_t kClientSecretLength = 52;
constexpr size_t kClientIdDigits = 16;

std::string trim(std::string_view text) { return to_lossy_utf8(trim_unicode_whitespace(text)); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string os_text(const Error& error) { return error.message(); }

bool is_client_id(std::string_view text) {
  if (!text.starts_with(kClientIdPrefix)) return false;
  std::string_view digits = text.substr(std::string_view(kClientIdPrefix).size());
  return digits.size() == kClientIdDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_hex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = platform::random_bytes((digits + 1) / 2);
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.resize(digits);
  return out;
}

Result<std::string> pretty_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes, const char* context) {
  auto written = write_file_atomic(path, bytes, 0600);
  if (!written) return Error(std::string(context) + ": " + os_text(written.error()));
  return {};
}

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string random_alphanumeric(size_t length) {
  std::string out;
  while (out.size() < length) {
    // 248 = 4 * 62: bytes past it are dropped so every character is equally likely.
    for (unsigned char b : platform::random_bytes(length * 2)) {
      if (b >= 248) continue;
      out.push_back(kAlphanumerics[b % 62]);
      if (out.size() == length) break;
    }
  }
  return out;
}

std::optional<std::string> env_value_in(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (std::string_view raw : split_text_lines(text)) {
    const std::string line = trim(raw);
    if (!line.starts_with(prefix)) continue;
    std::string value = trim(std::string_view(line).substr(prefix.size()));
    size_t start = value.find_first_not_of('"');
    if (start == std::string::npos) continue;
    size_t end = value.find_last_not_of('"');
    value = value.substr(start, end - start + 1);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_env_value(const std::filesystem::path& file, std::string_view key) {
  auto bytes = read_file_bytes(file);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return env_value_in(*bytes, key);
}

Result<std::string> render_immich_env_file(const MediaGalleryPaths& paths, std::string_view db_password) {
  std::string media = path_text(paths.media_dir);
  std::replace(media.begin(), media.end(), '\\', '/');
  // One value per line: a line break (or a quote that ends the quoted path) would add lines of its own.
  if (has_line_break(media) || media.find('"') != std::string::npos)
    return Error("the media folder path cannot stand in the environment file");
  if (has_line_break(db_password)) return Error("the database password cannot stand in the environment file");
  std::string text;
  text += "# Managed by Kossam. Do not edit while Media Gallery is running.\n";
  text += "UPLOAD_LOCATION=\"" + media + "\"\n";
  text += "DB_DATA_LOCATION=pgdata\n";
  text += "TZ=Etc/UTC\n";
  text += std::string("IMMICH_VERSION=") + kImmichVersion + "\n";
  text += "IMMICH_HOST=0.0.0.0\n";
  text += "IMMICH_PORT=" + std::to_string(kGalleryPort) + "\n";
  text += "IMMICH_CONFIG_FILE=/config/immich.json\n";
  text += "DB_PASSWORD=" + std::string(db_password) + "\n";
  text += "DB_USERNAME=postgres\n";
  text += "DB_DATABASE_NAME=immich\n";
  return text;
}

Status write_immich_env_file(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved) {
  std::string password;
  if (auto kept = read_env_value(paths.env_file, "DB_PASSWORD"))
    password = *kept;
  else if (!saved.db_password.empty() && !has_line_break(saved.db_password))
    password = saved.db_password;
  else
    password = random_alphanumeric(kDbPasswordLength);
  auto text = render_immich_env_file(paths, password);
  if (!text) return Error("write Immich environment file: " + text.error().message());
  return write_private_file(paths.env_file, *text, "write Immich environment file");
}

std::string resolve_oauth_client_id(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved) {
  if (!saved.oauth_client_id.empty()) return saved.oauth_client_id;
  // A random id stays the same across preparations through the configuration file that holds it.
  if (auto bytes = read_file_bytes(paths.config_file)) {
    auto config = nlohmann::json::parse(*bytes, nullptr, false);
    if (config.is_object() && config.contains("oauth") && config["oauth"].is_object()) {
      const auto& id = config["oauth"].value("clientId", nlohmann::json());
      if (id.is_string() && is_client_id(id.get<std::string>())) return id.get<std::string>();
    }
  }
  return kClientIdPrefix + random_hex(kClientIdDigits);
}

Result<std::string> resolve_oauth_client_secret(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved) {
  if (!saved.oauth_client_secret.empty()) return saved.oauth_client_secret;
  if (auto bytes = read_file_bytes(paths.client_secret_file); bytes && is_valid_utf8(*bytes)) {
    std::string kept = trim(*bytes);
    if (!kept.empty()) return kept;
  }
  std::string secret = random_alphanumeric(kClientSecretLength);
  VEL_CHECK(write_private_file(paths.client_secret_file, secret, "write Media Gallery OAuth client secret"));
  return secret;
}

Result<std::string> render_immich_config(const GallerySettings& settings, std::string_view client_id,
                                         std::string_view client_secret) {
  nlohmann::ordered_json oauth;
  oauth["autoLaunch"] = false;
  oauth["autoRegister"] = true;
  oauth["buttonText"] = "Sign in with Velmora AI";
  oauth["clientId"] = client_id;
  oauth["clientSecret"] = client_secret;
  oauth["enabled"] = true;
  oauth["issuerUrl"] = oauth_issuer_url(settings);
  oauth["mobileOverrideEnabled"] = false;
  oauth["mobileRedirectUri"] = "app.immich:///oauth-callback";
  oauth["profileSigningAlgorithm"] = "none";
  oauth["scope"] = "openid email profile";
  oauth["signingAlgorithm"] = "HS256";
  oauth["tokenEndpointAuthMethod"] = "client_secret_post";
  nlohmann::ordered_json config;
  config["oauth"] = oauth;
  config["passwordLogin"] = {{"enabled", false}};
  config["server"] = {{"loginPageMessage", "Sign in with the same Velmora AI account you use in the Velmora app."}};
  auto text = pretty_json(config);
  if (!text) return Error("serialize Immich config file: " + text.error().message());
  return text;
}

Status write_immich_config(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved,
                           const GallerySettings& settings) {
  const std::string id = resolve_oauth_client_id(paths, saved);
  auto secret = resolve_oauth_client_secret(paths, saved);
  if (!secret) return std::move(secret).error();
  auto text = render_immich_config(settings, id, *secret);
  if (!text) return std::move(text).error();
  return write_private_file(paths.config_file, *text, "write Immich config file");
}

Result<std::string> render_media_gallery_metadata(const MediaGalleryPaths& paths, const GallerySettings& settings,
                                                  int64_t updated_at_unix_ms) {
  nlohmann::ordered_json m;
  m["backupsDir"] = path_text(paths.backups_dir);
  m["composeFile"] = path_text(paths.compose_file);
  m["configFile"] = path_text(paths.config_file);
  // Docker comes from the system's packages; the record names what installs it.
  std::string installer = "pkexec " + settings.package_manager + " install";
  for (const auto& package : settings.docker_packages) installer += " " + package;
  m["dockerDesktopInstallerUrl"] = installer;
  m["envFile"] = path_text(paths.env_file);
  m["immichUrl"] = kImmichUrl;
  m["immichVersion"] = kImmichVersion;
  m["mediaDir"] = path_text(paths.media_dir);
  m["notes"] = {"Immich is installed as an unmodified upstream Docker Compose stack.",
                "Kossam controls launch and storage paths only.",
                "Immich Postgres data uses Docker volume pgdata, not a Kossam synced folder.",
                "Velmora AI sign-in is configured through Immich's managed config file."};
  m["oauthIssuerUrl"] = oauth_issuer_url(settings);
  m["oauthMobileRedirectUri"] = "app.immich:///oauth-callback";
  m["officialComposeUrl"] = compose_download_url(settings);
  m["phase"] = "full_compose_install";
  m["photosDir"] = path_text(paths.photos_dir);
  m["provider"] = "immich";
  m["runtimeInstaller"] = path_text(paths.runtime_installer);
  m["updatedAtUnixMs"] = std::max<int64_t>(updated_at_unix_ms, 0);
  m["videosDir"] = path_text(paths.videos_dir);
  auto text = pretty_json(m);
  if (!text) return Error("serialize Media Gallery metadata: " + text.error().message());
  return text;
}

Status write_media_gallery_metadata(const MediaGalleryPaths& paths, const GallerySettings& settings) {
  auto text = render_media_gallery_metadata(paths, settings, unix_millis_now());
  if (!text) return std::move(text).error();
  auto written = write_file_atomic(paths.metadata_file, *text, 0644);
  if (!written) return Error("write Media Gallery metadata: " + os_text(written.error()));
  return {};
}

std::string render_media_gallery_readme(const MediaGalleryPaths& paths) {
  std::string text;
  text += "# Media Gallery Extension\n\n";
  text += "This folder is managed by Kossam.\n\n";
  text += "Kossam installs Immich as an unmodified upstream Docker Compose stack and launches it from the desktop "
          "sidebar.\n\n";
  text += "Planned Immich media storage:\n\n";
  text += "- Media: `" + path_text(paths.media_dir) + "`\n";
  text += "- Photos: `" + path_text(paths.photos_dir) + "`\n";
  text += "- Videos: `" + path_text(paths.videos_dir) + "`\n";
  text += "- Backups: `" + path_text(paths.backups_dir) + "`\n\n";
  text += "Immich database storage uses the Docker named volume `pgdata`, not a Kossam synced folder.\n";
  return text;
}

}  // namespace velmora::desktop::gallery
