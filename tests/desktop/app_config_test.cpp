// The compiled-in configuration: the widget window, page security, the asset-protocol scope, the
// updater's settings and its public key.
#include "desktop/src/app/app_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "desktop/src/updates/updater_key.h"
#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this variable. It passes the test's own environment on
// to the key-pair tool.
extern char** environ;

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// Builds a new configuration on each call, so a test may change or move from its copy freely.
AppConfig config() {
  auto c = build_app_config();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Pins the values that the window is created from. The window is not resizable, so the inner size
// of 420 by 700 is what users get, and it must not fall below the minimum of 400 by 640.
TEST(AppConfig, IdentityAndTheOneWidgetWindow) {
  AppConfig c = config();
  EXPECT_EQ(c.identity.product_name, "Velmora AI");
  EXPECT_EQ(c.identity.version, "0.1.742");
  EXPECT_EQ(c.identity.identifier, "com.velmora.kossam.desktop");
  EXPECT_FALSE(c.identity.main_binary_name.has_value());

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowDefinition& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, fs::path("index.html"));
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_EQ(w.title, "Velmora AI");
  EXPECT_TRUE(w.create_at_startup);
  EXPECT_EQ(w.inner_size, (LogicalSize{420, 700}));
  EXPECT_EQ(w.min_inner_size, (LogicalSize{400, 640}));
  EXPECT_FALSE(w.max_inner_size.has_value());
  EXPECT_FALSE(w.x.has_value() || w.y.has_value() || w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable && w.closable && w.visible && w.focus && w.focusable && w.decorations && w.shadow);
  EXPECT_FALSE(w.skip_taskbar || w.transparent || w.always_on_top || w.always_on_bottom || w.fullscreen ||
               w.maximized || w.visible_on_all_workspaces || w.content_protected || w.incognito);
  EXPECT_TRUE(w.drag_drop_enabled && w.javascript_enabled && w.general_autofill_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled);
  EXPECT_FALSE(w.theme.has_value());
}

// The asset scope still contains its $LOCALDATA placeholder at this point. It becomes a real
// folder in resolve_asset_scope, which the scope tests below exercise.
TEST(AppConfig, PagesGoOutWithoutAPolicyAndWithTheGlobalApi) {
  AppConfig c = config();
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_FALSE(c.security.dev_content_security_policy.has_value());
  EXPECT_TRUE(c.security.extra_headers.empty());
  EXPECT_FALSE(c.security.isolation_layer);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.global_api);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_EQ(c.security.asset_protocol.allow, std::vector<std::string>{"$LOCALDATA/Kossam/.velmora-app-cache/**/*"});
  EXPECT_TRUE(c.security.asset_protocol.deny.empty());
  EXPECT_FALSE(c.security.asset_protocol.require_literal_leading_dot);
  EXPECT_FALSE(c.tray_icon.has_value());
  EXPECT_EQ(c.build.dev_url, "http://127.0.0.1:5173/");
  EXPECT_EQ(c.build.frontend_dist, fs::path("../dist"));
  EXPECT_EQ(c.bundle.icons, (std::vector<fs::path>{"icons/icon.png", "icons/icon.ico"}));
}

TEST(AppConfig, UpdaterSettingsHoldOneFeedTheKeyAndThePassiveInstall) {
  AppConfig c = config();
  ASSERT_EQ(c.plugins.size(), 1u);
  const nlohmann::json& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string feed = updater.at("endpoints")[0];
  EXPECT_EQ(feed.substr(0, 8), "https://");
  // The suffix is 12 characters long. A feed shorter than that would make substr throw, which also
  // fails the test.
  EXPECT_EQ(feed.substr(feed.size() - 12), "/latest.json");
  // The setting is base64 around a whole key file: 114 bytes make 38 groups of three, and so 152
  // characters.
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(config(), c);  // a constant: two builds are equal
}

TEST(UpdaterKey, CompiledInKeyIsAMinisignEd25519PublicKey) {
  auto key = parse_minisign_public_key(kUpdaterPublicKey);
  ASSERT_TRUE(key.ok()) << key.error().full();
}

// Runs the key-pair tool into `dir`; its exit status and standard output.
std::pair<int, std::string> make_key_pair(const fs::path& dir) {
  // The output file lies beside the key folder, not in it, so the tool finds that folder just as
  // the caller left it.
  fs::path out = dir.parent_path() / (dir.filename().string() + ".stdout");
  std::string tool = std::string(KOSSAM_SOURCE_DIR) + "/desktop/tools/make_updater_key.py";
  std::vector<std::string> args = {"/usr/bin/python3", tool, dir.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn. The
  // null pointer added afterwards marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn returns the error number itself and does not report through errno.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, ""};
  int status = 0;
  // The output may be read only after the tool has ended, and waiting also releases the finished
  // process. An end by signal counts as -1.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out)};
}

// Runs the tool, parses the public key it prints, and proves with a real signature that this key
// belongs to the secret one in the file.
TEST(UpdaterKey, AThrowAwayPairFromTheToolVerifiesItsOwnSignature) {
  testing::TempDir temp;
  fs::path dir = temp / "keys";
  auto [status, printed] = make_key_pair(dir);
  ASSERT_EQ(status, 0);
  std::string text = printed.substr(0, printed.find('\n'));
  EXPECT_EQ(text.size(), 152u);
  std::string file = testing::read_file(dir / "updater.pub");
  // Two lines of 57 bytes. The first is the 40-character prefix, 16 hex digits and a newline; the
  // second is 56 base64 characters and a newline.
  EXPECT_EQ(file.size(), 114u);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key: ", 0), 0u);
  // The mask drops bits outside the ordinary permissions, so what remains must be exactly read and
  // write for the owner.
  EXPECT_EQ(fs::status(dir / "updater.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto key = parse_minisign_public_key(text);
  ASSERT_TRUE(key.ok()) << key.error().full();

  // The secret half signs; the parsed public half verifies.
  FILE* f = std::fopen((dir / "updater.key").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* secret = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(secret, nullptr);
  const std::string message = "kossam-ui 0.1.743 installer";
  unsigned char signature[64];
  // Goes in as the room available and comes back as the length written.
  size_t signature_size = sizeof signature;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument must be null, and the message is signed
  // in one call instead of in pieces.
  ASSERT_EQ(EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, secret), 1);
  ASSERT_EQ(EVP_DigestSign(sign, signature, &signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()), 1);
  EVP_MD_CTX_free(sign);
  EVP_PKEY_free(secret);

  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->ed25519.data(), key->ed25519.size());
  ASSERT_NE(pub, nullptr);
  // Takes a new context for each message. EVP_DigestVerify returns 1 for a good signature and zero
  // or a negative number otherwise, so the result is compared with 1 and not used as a truth
  // value.
  auto verifies = [&](std::string_view m) {
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, pub);
    int ok = EVP_DigestVerify(verify, signature, signature_size, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    EVP_MD_CTX_free(verify);
    return ok == 1;
  };
  EXPECT_TRUE(verifies(message));
  EXPECT_FALSE(verifies("kossam-ui 0.1.744 installer"));
  EVP_PKEY_free(pub);

  // A second run never replaces a key.
  EXPECT_NE(make_key_pair(dir).first, 0);
  EXPECT_EQ(testing::read_file(dir / "updater.pub"), file);
}

std::string b64(std::string_view bytes) {
  // EVP_EncodeBlock writes a closing zero byte that its result does not count, hence the extra
  // byte and the resize. For 42 bytes the buffer has 57 and n is 56.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(UpdaterKey, MalformedKeysAreRefused) {
  // The comment shows the id as a number whose lowest byte is stored first, so its hex digits run
  // through these bytes backwards: d1 5f b0 and so on down to 17.
  const std::string id = "\x17\x6c\x1b\x78\xa2\xb0\x5f\xd1";  // comment form D15FB0A2781B6C17
  const std::string raw(32, '\x42');
  // Two marker bytes, eight of id and 32 of key make 42, which base64 encodes without padding.
  const std::string line = b64("Ed" + id + raw);
  const std::string good = "untrusted comment: minisign public key: D15FB0A2781B6C17\n" + line + "\n";
  auto parsed = parse_minisign_public_key(b64(good));
  ASSERT_TRUE(parsed.ok()) << parsed.error().full();
  EXPECT_EQ(std::string(parsed->key_id.begin(), parsed->key_id.end()), id);
  EXPECT_EQ(std::string(parsed->ed25519.begin(), parsed->ed25519.end()), raw);

  // Each row damages a different part of the good key: the outer base64, the comment, the number
  // of lines, the id in the comment, the marker, or the key length. A missing final newline counts
  // as a wrong number of lines. In the last two rows the comment still names the right id, so the
  // blame falls on the key line.
  const std::pair<std::string, std::string> bad[] = {
      {"not base64 at all!", "decode updater public key"},
      {b64(line + "\n"), "updater public key has no untrusted comment"},
      {b64("untrusted comment: minisign public key: D15FB0A2781B6C17\n" + line), "updater public key is not two lines"},
      {b64(good + "extra\n"), "updater public key is not two lines"},
      {b64("untrusted comment: minisign public key: 0000000000000000\n" + line + "\n"),
       "updater public key comment does not name its key id"},
      {b64("untrusted comment: x D15FB0A2781B6C17\n" + b64("ED" + id + raw) + "\n"),
       "updater public key is not an Ed25519 minisign key"},
      {b64("untrusted comment: x D15FB0A2781B6C17\n" + b64("Ed" + id + raw.substr(1)) + "\n"),
       "updater public key is not an Ed25519 minisign key"},
  };
  for (const auto& [text, message] : bad) {
    auto key = parse_minisign_public_key(text);
    ASSERT_FALSE(key.ok()) << message;
    EXPECT_EQ(key.error().message(), message);
  }
}

// The base folder ends in a slash, and the resolved pattern must not double it. The ** part may
// stand for no folder at all, which admits metadata.json directly in the cache. The cache folder
// itself is refused, and so is a sibling whose name merely begins the same way. Paths with . or ..
// segments are refused as written, even where they would lead back into the cache.
TEST(AssetProtocolScope, AdmitsTheCacheFolderAndEverythingBelowItOnly) {
  AssetProtocolScope scope = resolve_asset_scope(config().security.asset_protocol, "/home/ada/.local/share/");
  EXPECT_EQ(scope.allow, std::vector<std::string>{"/home/ada/.local/share/Kossam/.velmora-app-cache/**/*"});
  const std::string cache = "/home/ada/.local/share/Kossam/.velmora-app-cache";
  const std::pair<std::string, bool> cases[] = {
      {cache + "/files/ab/cd.webp", true},
      {cache + "/files/x.png", true},
      {cache + "/metadata.json", true},
      {cache + "/files/.hidden", true},
      {cache, false},
      {"/home/ada/.local/share/Kossam/kossam.sqlite3", false},
      {"/home/ada/.local/share/Kossam/supabase-session.dpapi", false},
      {"/home/ada/.local/share/Kossam/.velmora-app-cache-old/files/x.png", false},
      {"/home/ada/.local/share/Kossam/other/files/x.png", false},
      {cache + "/../kossam.sqlite3", false},
      {cache + "/./files/x.png", false},
      {"Kossam/.velmora-app-cache/files/x.png", false},
      {"/etc/passwd", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(asset_scope_allows(scope, path), allowed) << path;
}

// The folder name contains glob characters, which must be escaped when the placeholder is filled
// in. Left as they are, they would match /home/a and open another folder to the pages.
TEST(AssetProtocolScope, TheLocalDataFolderMatchesOnlyItself) {
  AssetProtocolScope scope = resolve_asset_scope(config().security.asset_protocol, "/home/[ab]*");
  EXPECT_TRUE(asset_scope_allows(scope, "/home/[ab]*/Kossam/.velmora-app-cache/files/x.png"));
  EXPECT_FALSE(asset_scope_allows(scope, "/home/a/Kossam/.velmora-app-cache/files/x.png"));
  AssetProtocolScope denied = scope;
  // Matches the .png file that the allow pattern also admits, so the denial must win. The .webp
  // file beside it stays allowed.
  denied.deny = {"/home/\\[ab\\]\\*/Kossam/.velmora-app-cache/files/*.png"};
  EXPECT_FALSE(asset_scope_allows(denied, "/home/[ab]*/Kossam/.velmora-app-cache/files/x.png"));
  EXPECT_TRUE(asset_scope_allows(denied, "/home/[ab]*/Kossam/.velmora-app-cache/files/x.webp"));
}

}  // namespace
}  // namespace velmora::desktop
