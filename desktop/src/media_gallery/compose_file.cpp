// The compose file: fetched from the pinned release over HTTPS, its digest compared with the built-in
// one, patched for the environment and configuration files; the built-in stack otherwise.
#include "desktop/src/media_gallery/compose_file.h"

#include <optional>

#include "base/files.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "core/src/digest/sha256.h"
#include "desktop/src/media_gallery/gallery_files.h"

namespace velmora::desktop::gallery {

namespace {

// One mebibyte, 1,048,576 bytes. The body is gathered in memory, so this bounds how much a
// download may hold there.
constexpr uint64_t kMaxComposeBytes = 1 << 20;

std::string trim(std::string_view text) { return to_lossy_utf8(trim_unicode_whitespace(text)); }

// The characters before the first one that is not white space.
std::string leading_whitespace(std::string_view line) {
  // An all-white line is its own indent. Otherwise the indent ends where the trimmed text begins,
  // which the search finds only if trimming left the bytes unchanged, as it does for valid UTF-8.
  const std::string rest = trim(line);
  if (rest.empty()) return std::string(line);
  return std::string(line.substr(0, line.find(rest)));
}

// Matches a list item such as "- ${UPLOAD_LOCATION}:/data". A commented-out mount starts with "#"
// and a plain assignment lacks the dash, so neither counts.
bool is_mount_anchor(std::string_view line) {
  const std::string t = trim(line);
  return t.starts_with("- ") && t.find("UPLOAD_LOCATION") != std::string::npos && t.find(':') != std::string::npos;
}

}  // namespace

// Only the two registries are filled in here. Each ${...} stays literal for Compose to substitute
// when it reads the file, with ":-v2" and ":-2283" applying when the variable is unset or empty.
std::string builtin_compose_file(const GallerySettings& s) {
  const std::string& immich = s.immich_registry;
  std::string t;
  t += "name: velmora-media-gallery\n\n";
  t += "services:\n";
  t += "  immich-server:\n";
  t += "    container_name: velmora_immich_server\n";
  t += "    image: " + immich + "/immich-app/immich-server:${IMMICH_VERSION:-v2}\n";
  t += "    volumes:\n";
  t += "      - ${UPLOAD_LOCATION}:/data\n";
  t += "      - ./immich-config.json:${IMMICH_CONFIG_FILE}:ro\n";
  t += "      - /etc/localtime:/etc/localtime:ro\n";
  // This passes the variables into the container, which is separate from the ${...} substitution
  // in the file itself.
  t += "    env_file:\n";
  t += "      - .env\n";
  t += "    ports:\n";
  t += "      - '${IMMICH_PORT:-2283}:2283'\n";
  // The short form orders the starts only; it does not wait until the database accepts
  // connections.
  t += "    depends_on:\n";
  t += "      - redis\n";
  t += "      - database\n";
  t += "    restart: always\n\n";
  t += "  immich-machine-learning:\n";
  t += "    container_name: velmora_immich_machine_learning\n";
  t += "    image: " + immich + "/immich-app/immich-machine-learning:${IMMICH_VERSION:-v2}\n";
  t += "    volumes:\n";
  t += "      - model-cache:/cache\n";
  t += "    env_file:\n";
  t += "      - .env\n";
  t += "    restart: always\n\n";
  t += "  redis:\n";
  t += "    container_name: velmora_immich_redis\n";
  t += "    image: " + s.image_registry + "/valkey/valkey:8-bookworm\n";
  t += "    restart: always\n\n";
  t += "  database:\n";
  t += "    container_name: velmora_immich_postgres\n";
  t += "    image: " + immich + "/immich-app/postgres:16-vectorchord0.4.3-pgvectors0.3.0\n";
  t += "    environment:\n";
  t += "      POSTGRES_PASSWORD: ${DB_PASSWORD}\n";
  t += "      POSTGRES_USER: ${DB_USERNAME}\n";
  t += "      POSTGRES_DB: ${DB_DATABASE_NAME}\n";
  // Read only when the data directory is first initialised, so changing it has no effect on an
  // existing database.
  t += "      POSTGRES_INITDB_ARGS: '--data-checksums'\n";
  t += "    volumes:\n";
  t += "      - ${DB_DATA_LOCATION}:/var/lib/postgresql/data\n";
  t += "    restart: always\n\n";
  t += "volumes:\n";
  t += "  model-cache:\n";
  // A DB_DATA_LOCATION that is a bare name instead of a path is a named volume, and Compose
  // refuses one that is not declared here.
  t += "  pgdata:\n";
  return t;
}

Result<std::string> fetch_pinned_compose(const GallerySettings& settings) {
  // Without a digest nothing could be accepted, so this returns before any request is made.
  if (settings.compose_sha256.empty()) return Error("no pinned compose file digest");
  auto client = HttpClient::create();
  if (!client) return std::move(client).error();
  HttpRequest request;
  request.url = compose_download_url(settings);
  request.timeout = settings.download_timeout;
  std::string body;
  HttpBodySink sink;
  // The data may arrive in several pieces; they are joined because the digest and the patches need
  // the whole text.
  sink.on_data = [&](std::string_view data) -> Status {
    body.append(data);
    return {};
  };
  HttpStreamLimits limits;
  limits.max_body_bytes = kMaxComposeBytes;
  auto streamed = client->stream(request, sink, limits);
  if (!streamed) return std::move(streamed).error().context("download Immich compose file");
  if (auto bad = error_for_status(streamed->head.status, streamed->head.url); !bad)
    return std::move(bad).error().context("download Immich compose file");
  // Taken over the bytes as received, before any patch changes them. The comparison is exact text,
  // so the case of the hex digits counts.
  if (core::sha256_hex(body) != settings.compose_sha256)
    return Error("download Immich compose file: the file is not the pinned release's");
  if (!is_valid_utf8(body)) return Error("read downloaded compose file: stream did not contain valid UTF-8");
  return body;
}

namespace {

// The text rebuilt line by line, with `insert(line)` placed after the first line it answers for.
template <class Insert>
std::optional<std::string> rebuild_inserting_once(std::string_view text, Insert insert) {
  // Each line is written back with LF, so a last line without a line end gains one.
  std::string out;
  bool placed = false;
  for (std::string_view line : split_text_lines(text)) {
    out.append(line).push_back('\n');
    // After the first insertion the remaining lines are only copied: a second service with the
    // same mount gets no addition.
    if (placed) continue;
    if (auto added = insert(line)) {
      out += *added;
      placed = true;
    }
  }
  // The rebuilt copy is dropped, so the caller can tell that no line matched and choose its own
  // answer.
  if (!placed) return std::nullopt;
  return out;
}

}  // namespace

std::string patch_compose_volume(std::string_view text) {
  // A text that already names the volume comes back byte for byte, line ends included, so patching
  // twice adds nothing.
  if (text.find("pgdata:") != std::string_view::npos) return std::string(text);
  auto patched = rebuild_inserting_once(text, [](std::string_view line) -> std::optional<std::string> {
    // Only the top-level key: its line starts with no white space.
    if (trim(line) == "volumes:" && leading_whitespace(line).empty()) return "  pgdata:\n";
    return std::nullopt;
  });
  // No top-level "volumes:" line was found, so the whole section is appended at the end instead.
  if (patched) return *patched;
  std::string out;
  for (std::string_view line : split_text_lines(text)) out.append(line).push_back('\n');
  return out + "\nvolumes:\n  pgdata:\n";
}

Result<std::string> patch_compose_config_mount(std::string_view text, std::string_view config_name) {
  if (text.find("/config/immich.json") != std::string_view::npos) return std::string(text);
  auto patched = rebuild_inserting_once(text, [&](std::string_view line) -> std::optional<std::string> {
    if (!is_mount_anchor(line)) return std::nullopt;
    // The new item copies the anchor's indent, since YAML needs list items aligned: after "      -
    // ${UPLOAD_LOCATION}:/data" comes "      - ./immich-config.json:/config/immich.json:ro".
    return leading_whitespace(line) + "- ./" + std::string(config_name) + ":/config/immich.json:ro\n";
  });
  if (!patched) return Error("Downloaded Immich compose file did not contain an UPLOAD_LOCATION mount.");
  return *patched;
}

// A failed fetch still counts as success once the built-in file is written; its reason surfaces
// only if that write fails too.
Status download_immich_compose(const MediaGalleryPaths& paths, const GallerySettings& settings) {
  auto fetched = fetch_pinned_compose(settings);
  if (!fetched) {
    // Written without the patches: the built-in text already declares pgdata and mounts its
    // configuration file.
    auto written = write_file_atomic(paths.compose_file, builtin_compose_file(settings), 0644);
    if (!written)
      return Error("write fallback Immich compose file after download failed (" + fetched.error().full() +
                   "): " + written.error().message());
    return {};
  }
  std::string config_name = paths.config_file.filename().string();
  if (!is_valid_utf8(config_name)) config_name = "immich-config.json";
  const std::string with_volume = patch_compose_volume(*fetched);
  auto with_mount = patch_compose_config_mount(with_volume, config_name);
  // Without its anchor the file keeps the volume patch, as a partly patched file.
  const std::string& final_text = with_mount ? *with_mount : with_volume;
  if (auto written = write_file_atomic(paths.compose_file, final_text, 0644); !written)
    return Error("patch compose config file mount: " + written.error().message());
  // Reported only after the write, so a caller that gets this error still finds a compose file on
  // disk, without the configuration mount.
  if (!with_mount) return std::move(with_mount).error();
  return {};
}

}  // namespace velmora::desktop::gallery
