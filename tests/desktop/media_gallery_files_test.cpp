// The gallery's files with their exact bytes: the environment file, the credentials, Immich's
// configuration, the metadata and README, and the compose file from the pinned release or built in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/src/digest/sha256.h"
#include "desktop/src/media_gallery/compose_file.h"
#include "desktop/src/media_gallery/gallery_files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop::gallery {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file;

bool alphanumeric(const std::string& text) {
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

class GalleryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = media_gallery_paths_under(dir / "data", dir / "home" / "Kossam");
    fs::create_directories(paths.extension_dir);
  }
  velmora::testing::TempDir dir;
  MediaGalleryPaths paths;
  GallerySettings settings;
};

TEST_F(GalleryFilesTest, PathsLieInTheExtensionAndDriveFolders) {
  EXPECT_EQ(paths.extension_dir, dir / "data" / "VelmoraAI" / "extensions" / "immich");
  EXPECT_EQ(paths.photos_dir, dir / "home" / "Kossam" / "Media Gallery" / "Photos");
  EXPECT_EQ(paths.runtime_dir, paths.extension_dir / "runtime");
  EXPECT_EQ(paths.env_file, paths.extension_dir / ".env");
  EXPECT_EQ(paths.metadata_file, paths.extension_dir / "media-gallery-extension.json");
}

TEST_F(GalleryFilesTest, EnvironmentFileHasItsElevenLinesExactly) {
  auto text = render_immich_env_file(paths, "Pass123");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "# Managed by Kossam. Do not edit while Media Gallery is running.\n"
                   "UPLOAD_LOCATION=\"" + paths.media_dir.string() + "\"\n"
                   "DB_DATA_LOCATION=pgdata\nTZ=Etc/UTC\nIMMICH_VERSION=v2\nIMMICH_HOST=0.0.0.0\nIMMICH_PORT=2283\n"
                   "IMMICH_CONFIG_FILE=/config/immich.json\nDB_PASSWORD=Pass123\nDB_USERNAME=postgres\n"
                   "DB_DATABASE_NAME=immich\n");
}

TEST_F(GalleryFilesTest, ValuesWithLineBreaksNeverReachTheEnvironmentFile) {
  // A saved password that would add a line of its own is not used; a fresh one takes its place.
  ASSERT_TRUE(write_immich_env_file(paths, {"x\nIMMICH_HOST=evil", "", ""}).ok());
  const std::string text = read_file(paths.env_file);
  EXPECT_EQ(text.find("evil"), std::string::npos);
  auto password = read_env_value(paths.env_file, "DB_PASSWORD");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 30u);
  EXPECT_TRUE(alphanumeric(*password));
  EXPECT_FALSE(render_immich_env_file(paths, "a\rb").ok());

  auto odd = media_gallery_paths_under(dir / "data", dir / "home\nTZ=x" / "Kossam");
  auto refused = write_immich_env_file(odd, {"kept", "", ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("write Immich environment file: ")) << refused.error().message();
}

TEST_F(GalleryFilesTest, DatabasePasswordComesFromTheFileThenTheProfileThenTheRandomSource) {
  ASSERT_TRUE(write_immich_env_file(paths, {"saved-pass", "", ""}).ok());
  EXPECT_EQ(read_env_value(paths.env_file, "DB_PASSWORD"), "saved-pass");
  // The file's value wins over another saved one.
  ASSERT_TRUE(write_immich_env_file(paths, {"other", "", ""}).ok());
  EXPECT_EQ(read_env_value(paths.env_file, "DB_PASSWORD"), "saved-pass");
  struct stat info {};
  ASSERT_EQ(::stat(paths.env_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Generated passwords differ from one installation to the next, whatever the clock says.
  ManualClock still = ManualClock::at_unix_seconds(1'700'000'000);
  ScopedTime time(&still);
  fs::remove(paths.env_file);
  ASSERT_TRUE(write_immich_env_file(paths, {}).ok());
  auto first = read_env_value(paths.env_file, "DB_PASSWORD");
  fs::remove(paths.env_file);
  ASSERT_TRUE(write_immich_env_file(paths, {}).ok());
  auto second = read_env_value(paths.env_file, "DB_PASSWORD");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), 30u);
}

TEST(EnvValueTest, ReadsTheFirstNonEmptyValueOfExactlyThatKey) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {"DB_PASSWORD=\"quoted\"\n", "quoted"},
      {"   DB_PASSWORD=  spaced  \n", "spaced"},
      {"DB_PASSWORD=\nDB_PASSWORD=later\n", "later"},
      {"DB_PASSWORDS=no\nDB_PASSWORD_X=no\ndb_password=no\n", std::nullopt},
      {"A=1\r\nDB_PASSWORD=crlf\r\n", "crlf"},
      {"DB_PASSWORD=\"\"\n", std::nullopt},
      {"DB_PASSWORD=last-line-without-end", "last-line-without-end"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_value_in(c.text, "DB_PASSWORD"), c.value) << c.text;
}

TEST_F(GalleryFilesTest, ClientSecretComesFromTheProfileThenTheFileThenTheRandomSource) {
  write_file(paths.client_secret_file, "  \n\r\n");
  auto made = resolve_oauth_client_secret(paths, {});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->size(), 52u);
  EXPECT_TRUE(alphanumeric(*made));
  EXPECT_EQ(read_file(paths.client_secret_file), *made);
  struct stat info {};
  ASSERT_EQ(::stat(paths.client_secret_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  write_file(paths.client_secret_file, "kept-secret\n");
  EXPECT_EQ(resolve_oauth_client_secret(paths, {}).value_or(""), "kept-secret");
  EXPECT_EQ(read_file(paths.client_secret_file), "kept-secret\n");
  EXPECT_EQ(resolve_oauth_client_secret(paths, {"", "", "saved"}).value_or(""), "saved");
  EXPECT_EQ(read_file(paths.client_secret_file), "kept-secret\n");

  fs::remove(paths.client_secret_file);
  fs::create_directories(paths.client_secret_file);  // a folder where the file should be
  auto refused = resolve_oauth_client_secret(paths, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("write Media Gallery OAuth client secret: "));
}

TEST_F(GalleryFilesTest, ClientIdIsRandomOnceAndStableThroughTheConfigurationFile) {
  const std::string first = resolve_oauth_client_id(paths, {});
  ASSERT_EQ(first.size(), std::string(kClientIdPrefix).size() + 16);
  EXPECT_TRUE(first.starts_with(kClientIdPrefix));
  // Without a configuration file each call draws a new id: it is not derived from the path.
  EXPECT_NE(resolve_oauth_client_id(paths, {}), first);
  ASSERT_TRUE(write_immich_config(paths, {}, settings).ok());
  const std::string kept = resolve_oauth_client_id(paths, {});
  EXPECT_EQ(resolve_oauth_client_id(paths, {}), kept);
  ASSERT_TRUE(write_immich_config(paths, {}, settings).ok());
  EXPECT_EQ(resolve_oauth_client_id(paths, {}), kept);
  EXPECT_EQ(resolve_oauth_client_id(paths, {"", "saved-id", ""}), "saved-id");
}

TEST_F(GalleryFilesTest, ConfigurationFileHasItsExactTextWithoutAFinalLineEnd) {
  settings.web_origin = "https://web.example.test";
  auto text = render_immich_config(settings, "velmora-media-gallery-0123456789abcdef", "s\"ecret");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "oauth": {
    "autoLaunch": false,
    "autoRegister": true,
    "buttonText": "Sign in with Velmora AI",
    "clientId": "velmora-media-gallery-0123456789abcdef",
    "clientSecret": "s\"ecret",
    "enabled": true,
    "issuerUrl": "https://web.example.test/auth/oidc",
    "mobileOverrideEnabled": false,
    "mobileRedirectUri": "app.immich:///oauth-callback",
    "profileSigningAlgorithm": "none",
    "scope": "openid email profile",
    "signingAlgorithm": "HS256",
    "tokenEndpointAuthMethod": "client_secret_post"
  },
  "passwordLogin": {
    "enabled": false
  },
  "server": {
    "loginPageMessage": "Sign in with the same Velmora AI account you use in the Velmora app."
  }
})");
  EXPECT_EQ(GallerySettings().web_origin + "/auth/oidc", "https://api.velmora.ai/auth/oidc");
}

TEST_F(GalleryFilesTest, ConfigurationKeepsItsOldTextWhenTheSecretCannotBeWritten) {
  write_file(paths.config_file, "old");
  fs::create_directories(paths.client_secret_file);
  auto refused = write_immich_config(paths, {"", "id", ""}, settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("write Media Gallery OAuth client secret: "));
  EXPECT_EQ(read_file(paths.config_file), "old");
  ASSERT_TRUE(write_immich_config(paths, {"", "id", "sec"}, settings).ok());
  EXPECT_NE(read_file(paths.config_file).find("\"clientSecret\": \"sec\""), std::string::npos);
}

TEST_F(GalleryFilesTest, MetadataAndReadmeHaveTheirExactLines) {
  auto text = render_media_gallery_metadata(paths, settings, 1'797'184'312'123);
  ASSERT_TRUE(text.ok());
  auto parsed = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.front(), "backupsDir");
  EXPECT_EQ(keys.back(), "videosDir");
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(parsed["updatedAtUnixMs"], 1'797'184'312'123);
  EXPECT_EQ(parsed["notes"].size(), 4u);
  EXPECT_EQ(parsed["officialComposeUrl"],
            "https://github.com/immich-app/immich/releases/download/v2.0.0/docker-compose.yml");
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 24);
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_NE(text->find("  \"notes\": [\n    \"Immich is installed"), std::string::npos);

  const std::string readme = render_media_gallery_readme(paths);
  EXPECT_EQ(readme, "# Media Gallery Extension\n\nThis folder is managed by Kossam.\n\n"
                    "Kossam installs Immich as an unmodified upstream Docker Compose stack and launches it from the "
                    "desktop sidebar.\n\nPlanned Immich media storage:\n\n"
                    "- Media: `" + paths.media_dir.string() + "`\n- Photos: `" + paths.photos_dir.string() +
                    "`\n- Videos: `" + paths.videos_dir.string() + "`\n- Backups: `" + paths.backups_dir.string() +
                    "`\n\nImmich database storage uses the Docker named volume `pgdata`, not a Kossam synced folder.\n");
}

TEST(ComposePatchTest, VolumeAndMountPatchesFollowTheirTable) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // null: the mount patch fails
  } cases[] = {
      {"volume after top-level key",
       "services:\n  s:\n    volumes:\n      - ${UPLOAD_LOCATION}:/data\nvolumes:\n  model-cache:\n",
       "services:\n  s:\n    volumes:\n      - ${UPLOAD_LOCATION}:/data\n      - ./immich-config.json:/config/immich.json:ro\n"
       "volumes:\n  pgdata:\n  model-cache:\n"},
      {"no top-level volumes", "services:\n  s:\n    volumes:\n        - ${UPLOAD_LOCATION}:/data\n",
       "services:\n  s:\n    volumes:\n        - ${UPLOAD_LOCATION}:/data\n"
       "        - ./immich-config.json:/config/immich.json:ro\n\nvolumes:\n  pgdata:\n"},
      {"pgdata in a comment and mount present", "# pgdata: here\n- x:/config/immich.json\n",
       "# pgdata: here\n- x:/config/immich.json\n"},
      {"crlf rewritten", "volumes:\r\n  m:\r\n  - ${UPLOAD_LOCATION}:/data\r\n",
       "volumes:\n  pgdata:\n  m:\n  - ${UPLOAD_LOCATION}:/data\n  - ./immich-config.json:/config/immich.json:ro\n"},
      {"comment is no anchor", "# UPLOAD_LOCATION: x\npgdata:\n", nullptr},
  };
  for (const auto& c : cases) {
    auto patched = patch_compose_config_mount(patch_compose_volume(c.in), "immich-config.json");
    if (!c.out) {
      ASSERT_FALSE(patched.ok()) << c.name;
      EXPECT_EQ(patched.error().message(), "Downloaded Immich compose file did not contain an UPLOAD_LOCATION mount.");
      continue;
    }
    ASSERT_TRUE(patched.ok()) << c.name;
    EXPECT_EQ(*patched, c.out) << c.name;
  }
}

class ComposeDownloadTest : public GalleryFilesTest {
 protected:
  static constexpr const char* kRoute = "/immich-app/immich/releases/download/v2.0.0/docker-compose.yml";
  static constexpr const char* kUpstream = "services:\n  immich-server:\n    volumes:\n      - ${UPLOAD_LOCATION}:/data\n";
  void SetUp() override {
    GalleryFilesTest::SetUp();
    settings.compose_download_origin = server.url();
    settings.compose_sha256 = core::sha256_hex(kUpstream);
    server.on("GET", kRoute, [this](const velmora::testing::RecordedRequest&, httplib::Response& reply) {
      reply.status = status;
      reply.set_content(body, "text/yaml");
    });
  }
  velmora::testing::LoopbackServer server;
  int status = 200;
  std::string body = kUpstream;
};

TEST_F(ComposeDownloadTest, PinnedReleaseWithItsDigestIsPatched) {
  ASSERT_TRUE(download_immich_compose(paths, settings).ok());
  EXPECT_EQ(read_file(paths.compose_file),
            std::string(kUpstream) + "      - ./immich-config.json:/config/immich.json:ro\n\nvolumes:\n  pgdata:\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ComposeDownloadTest, AnythingButThePinnedBytesGivesTheBuiltInFile) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string digest;
    size_t requests;
  } cases[] = {
      {"other bytes", 200, std::string(kUpstream) + "# changed\n", core::sha256_hex(kUpstream), 1},
      {"failure status", 404, kUpstream, core::sha256_hex(kUpstream), 1},
      {"no digest built in", 200, kUpstream, "", 0},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    status = c.status;
    body = c.body;
    settings.compose_sha256 = c.digest;
    ASSERT_TRUE(download_immich_compose(paths, settings).ok()) << c.name;
    EXPECT_EQ(read_file(paths.compose_file), builtin_compose_file(settings)) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST_F(ComposeDownloadTest, BuiltInFileDeclaresTheVolumeAndMountsTheConfiguration) {
  const std::string text = builtin_compose_file(settings);
  EXPECT_TRUE(text.starts_with("name: velmora-media-gallery\n\nservices:\n  immich-server:\n"));
  EXPECT_NE(text.find("    image: ghcr.io/immich-app/immich-server:${IMMICH_VERSION:-v2}\n"), std::string::npos);
  EXPECT_NE(text.find("      - ./immich-config.json:${IMMICH_CONFIG_FILE}:ro\n"), std::string::npos);
  EXPECT_NE(text.find("    image: docker.io/valkey/valkey:8-bookworm\n"), std::string::npos);
  EXPECT_NE(text.find("      POSTGRES_INITDB_ARGS: '--data-checksums'\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nvolumes:\n  model-cache:\n  pgdata:\n"));

  fs::remove_all(paths.extension_dir);  // nowhere to write it
  settings.compose_sha256.clear();
  auto refused = download_immich_compose(paths, settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("write fallback Immich compose file after download failed ("));
}

}  // namespace
}  // namespace velmora::desktop::gallery
