// The gallery's four commands through the dispatcher, with fake docker, pkexec and ip on PATH, the
// fake backend and a fake private server service on loopback, a loopback port standing in for Immich
// and a clock that tests move.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/media_gallery/compose_file.h"
#include "desktop/src/media_gallery/docker_runtime.h"
#include "desktop/src/media_gallery/gallery_commands.h"
#include "tests/core/session_fixture.h"
#include "tests/support/fake_private_server.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loopback_port.h"
#include "tests/support/headless_harness.h"

namespace velmora::desktop {
namespace {

using velmora::testing::FakePrograms;
using velmora::testing::read_file;
using namespace std::chrono_literals;

constexpr const char* kProfile = "/api/media-gallery/profile";
// The exact arguments of the one docker call that starts the stack. They serve both to count
// starts and to hold such a call open, so a change of the command has to be made here too.
const std::vector<std::string> kComposeUp = {"compose", "up", "-d"};

class GalleryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.install("ip");
    // The gallery looks for Immich on the test's own port. The port starts out silent, and a test
    // calls listen() to make Immich answer.
    gallery->settings.probe_port = immich.port();
    gallery->settings.wait_timeout = 20s;
    // The gallery learns whether the home server is enabled by asking the fake service, so
    // set_enabled in a test decides which address is published.
    gallery->home_server_enabled = home_server_status_enabled({home_server.url(), shared_dir()});
    // The shell is given the runtime and the gallery state before any command is sent, because the
    // commands work on this managed state. The test keeps its own pointer to the same gallery
    // state.
    app = std::make_unique<velmora::testing::HeadlessHarness>([&](platform::HeadlessShell& shell) {
      shell.manage(std::make_shared<AppRuntime>(AppRuntime{session.core}));
      shell.manage(gallery);
      shell.set_command_handler(dispatch_command);
    });
    // The commands run real programs (the fake docker, pkexec and ip), which a loaded machine slows
    // down: the answers may take as long as CTest's own limit allows.
    app->set_patience(std::chrono::minutes(5));
  }
  // The app is ended first, while the clock, the fake programs and the session it uses still
  // exist.
  void TearDown() override { app.reset(); }

  // Docker counts as usable after two checks, the program's version and the compose plugin's
  // version, so both need an answer. Tests about missing Docker leave this call out.
  void docker_works() {
    tools.install("docker");
    tools.answer("docker", {"--version"}, 0, "Docker version 28.2.2\n");
    tools.answer("docker", {"compose", "version"}, 0, "Docker Compose version v2.36.2\n");
  }
  // Sets up a profile saved by an earlier install. Its unknown member "extra" must not disturb the
  // reading, and the POST is answered so that publishing succeeds.
  void saved_profile_on_backend() {
    session.backend.reply("GET", kProfile, 200,
                          R"({"mediaGalleryService":{"dbPassword":"savedPw","oauthClientId":"saved-id",)"
                          R"("oauthClientSecret":"saved-secret","extra":1}})");
    session.backend.reply("POST", kProfile, 200, R"({"success":true})");
  }
  // Brings both outcomes into one string, so that a test expecting a refusal shows the actual
  // answer when the command succeeds instead.
  std::string answer_text(const nlohmann::json& answer) {
    return answer.contains("ok") ? answer["ok"].dump() : "rejected: " + answer.value("error", std::string("?"));
  }
  nlohmann::json ok_status(const std::string& command) {
    auto answer = app->call(command);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    // After a failed expectation this gives null instead of throwing, so the caller's own checks
    // still run and fail.
    return answer.value("ok", nlohmann::json());
  }
  std::filesystem::path shared_dir() const { return session.world.root() / "programdata" / "VelmoraAI"; }
  std::filesystem::path extension_dir() const {
    return session.world.root() / "appdata" / "VelmoraAI" / "extensions" / "immich";
  }
  std::vector<std::vector<std::string>> docker_args() const {
    std::vector<std::vector<std::string>> args;
    for (const auto& call : tools.calls("docker")) args.push_back(call.args);
    return args;
  }
  size_t compose_ups() const {
    size_t n = 0;
    // A call counts only when its whole argument list matches; the comparison adds 0 or 1.
    for (const auto& args : docker_args()) n += args == kComposeUp;
    return n;
  }
  // Leaves the two files of an earlier install, so that start and open accept the gallery as
  // installed without running the install. The password in .env differs from the backend's, which
  // shows where a published value came from.
  void install_files() {
    std::filesystem::create_directories(extension_dir());
    velmora::testing::write_file(extension_dir() / "docker-compose.yml", "services: {}\n");
    velmora::testing::write_file(extension_dir() / ".env", "DB_PASSWORD=fromEnv\n");
  }

  FakePrograms tools;
  ManualClock clock = ManualClock::at_unix_seconds(1'797'184'312);
  // The sleeper works on the manual clock, so a wait of many seconds costs no real time and its
  // total can be checked. The clock has to be declared before the sleeper, and both before the
  // scope that puts them in use.
  RecordingSleeper sleeper{&clock};
  ScopedTime time{&clock, &sleeper};
  // Must stand before home_server, whose initializer calls shared_dir() and so reads the session's
  // world; members are built in the order of their declaration.
  core::testing::SessionWorld session;
  velmora::testing::LoopbackPort immich;
  // The home server's status comes from a service of the test's own (disabled unless a test enables it).
  velmora::testing::FakePrivateServer home_server{shared_dir()};
  std::shared_ptr<GalleryState> gallery = std::make_shared<GalleryState>();
  std::unique_ptr<velmora::testing::HeadlessHarness> app;
};

TEST_F(GalleryCommandTest, StatusOnAFreshMachineWithoutDocker) {
  const auto drive = session.world.root() / "profile" / "Kossam";
  // Makes sure that the folder found at the end was created by the status command and was not
  // there before.
  ASSERT_FALSE(std::filesystem::exists(drive));
  auto status = ok_status("get_media_gallery_status");
  EXPECT_EQ(status["installState"], "not_installed");
  EXPECT_EQ(status["message"], "Ready to install Media Gallery.");
  EXPECT_EQ(status["dockerAvailable"], false);
  // The fixture installs no docker, so the message comes from the failed search for the program.
  EXPECT_EQ(status["dockerMessage"], "docker command unavailable: program not found");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["canOpen"], false);
  EXPECT_EQ(status["lanUrl"], "http://127.0.0.1:2283");
  EXPECT_EQ(status["extensionDir"], extension_dir().string());
  EXPECT_EQ(status["mediaDir"], (drive / "Media Gallery").string());
  EXPECT_TRUE(std::filesystem::is_directory(drive));
  // Asking for the status creates the drive folder but must leave no trace of an install.
  EXPECT_FALSE(std::filesystem::exists(extension_dir()));
}

TEST_F(GalleryCommandTest, StartBeforeInstallIsRefusedAfterTheStatusAlone) {
  // Docker works and the user is signed in, so the missing install is the one reason left for the
  // refusals.
  docker_works();
  session.sign_in();
  EXPECT_EQ(answer_text(app->call("start_media_gallery")),
            "rejected: Install the Media Gallery extension before starting Immich.");
  EXPECT_EQ(answer_text(app->call("open_media_gallery")),
            "rejected: Install the Media Gallery extension before opening it.");
  EXPECT_EQ(compose_ups(), 0u);
  // The refusal comes before the profile is even read, not just before it is published.
  EXPECT_EQ(session.backend.requests_to(kProfile).size(), 0u);
}

TEST_F(GalleryCommandTest, InstallWritesTheStackStartsItAndPublishesTheProfile) {
  docker_works();
  session.sign_in();
  saved_profile_on_backend();
  // Immich answers from the start, so the wait after the compose start ends at its first probe;
  // the sleep count of zero below depends on this.
  immich.listen();
  home_server.set_enabled(true);

  auto status = ok_status("install_media_gallery");
  EXPECT_EQ(status["installState"], "running");
  EXPECT_EQ(status["canOpen"], true);

  // The saved values carry over into the files.
  EXPECT_NE(read_file(extension_dir() / ".env").find("\nDB_PASSWORD=savedPw\n"), std::string::npos);
  // The sign-in values saved on the backend must be reused; new ones would no longer match what
  // was published before.
  const std::string config = read_file(extension_dir() / "immich-config.json");
  EXPECT_NE(config.find("\"clientId\": \"saved-id\""), std::string::npos);
  EXPECT_NE(config.find("\"clientSecret\": \"saved-secret\""), std::string::npos);
  EXPECT_EQ(read_file(extension_dir() / "docker-compose.yml"), gallery::builtin_compose_file(gallery->settings));
  EXPECT_TRUE(std::filesystem::exists(extension_dir() / "media-gallery-extension.json"));
  EXPECT_TRUE(std::filesystem::exists(extension_dir() / "README.md"));
  EXPECT_TRUE(std::filesystem::is_directory(extension_dir() / "runtime"));
  EXPECT_TRUE(std::filesystem::is_directory(session.world.root() / "profile" / "Kossam" / "Media Gallery" / "Backups"));

  // Check, wait for Docker (one check), compose in the extension folder, then the status's check.
  const std::vector<std::vector<std::string>> expected = {
      {"--version"}, {"compose", "version"}, {"--version"}, {"compose", "version"}, kComposeUp,
      {"--version"}, {"compose", "version"}};
  EXPECT_EQ(docker_args(), expected);
  // Index 4 is the compose start in the list above. It has to run in the extension folder, where
  // the compose file and .env lie.
  EXPECT_EQ(tools.calls("docker")[4].working_dir, extension_dir().string());
  EXPECT_EQ(sleeper.count(), 0u);

  auto published = session.backend.requests_to(kProfile);
  // One read and one write: the saved values are fetched before the new profile replaces them.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].method, "GET");
  EXPECT_EQ(published[1].method, "POST");
  auto body = nlohmann::json::parse(published[1].body);
  // Pins the number of members, so that one added or dropped by accident is noticed.
  EXPECT_EQ(body.size(), 18u);
  // This address is published because the home server is enabled; the next test leaves it disabled
  // and gets an empty string.
  EXPECT_EQ(body["zendralUrl"], "http://10.100.0.254:2283");
  EXPECT_EQ(body["health"], "online");
  EXPECT_EQ(body["dbPassword"], "savedPw");
  EXPECT_EQ(body["oauthClientSecret"], "saved-secret");
  EXPECT_TRUE(session.backend.signature_failures().empty());
  // The secret passes through the files and the request, but must never reach the log.
  EXPECT_EQ(session.log_text().find("saved-secret"), std::string::npos);
}

TEST_F(GalleryCommandTest, ProfileIsPublishedWithoutTheHomeServerAndFailuresNeverFailTheCommand) {
  docker_works();
  session.sign_in();
  install_files();
  immich.listen();
  // With the saved profile unreadable, the start has to find its values elsewhere: the password in
  // the .env file and newly made sign-in values. The failing POST below must not fail the command
  // either.
  session.backend.reply("GET", kProfile, 500, R"({"error":"down"})");
  session.backend.reply("POST", kProfile, 500, R"({"error":"down"})");

  auto status = ok_status("start_media_gallery");
  EXPECT_EQ(status["running"], true);
  // Docker was available: no wait for it, one compose start although Immich already answered.
  EXPECT_EQ(compose_ups(), 1u);
  auto body = nlohmann::json::parse(session.backend.last_request_to(kProfile).body);
  EXPECT_EQ(body["zendralUrl"], "");
  // The disabled home server is asked once, and its answer leaves the address empty.
  EXPECT_EQ(home_server.log(), std::vector<std::string>{"GET /status"});
  EXPECT_EQ(body["dbPassword"], "fromEnv");
  // The client id is new for this run, so the test can check only its prefix and, for the secret,
  // the length.
  EXPECT_EQ(body["oauthClientId"].get<std::string>().rfind(gallery::kClientIdPrefix, 0), 0u);
  EXPECT_EQ(body["oauthClientSecret"].get<std::string>().size(), 52u);
}

TEST_F(GalleryCommandTest, DockerComesFromPackagesOnlyWhenMissingAndRefusalEndsTheInstall) {
  session.sign_in();
  immich.listen();
  tools.install("pkexec");
  // The fake program's answers are set for this exact argument list, so it also pins which
  // packages are asked for.
  const std::vector<std::string> install = {"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", "docker.io",
                                            "docker-compose"};
  // Exit status 126 is how pkexec reports that the user dismissed the approval dialog, which is
  // why the command speaks of a refusal and not of a failed package install.
  tools.answer("pkexec", install, 126, "", "Request dismissed\n");
  EXPECT_EQ(answer_text(app->call("install_media_gallery")),
            "rejected: install required Media Gallery components: the administrator approval was refused");
  EXPECT_EQ(compose_ups(), 0u);
  EXPECT_EQ(session.backend.count("POST", kProfile), 0u);

  tools.answer("pkexec", install, 0);
  // The fake docker appears only once this call has run, so the second attempt must look for the
  // program again after the packages are in.
  tools.provides("pkexec", install, {"docker"});
  auto status = ok_status("install_media_gallery");
  EXPECT_EQ(status["installState"], "running");
  // One call for each attempt: the refused install did not ask twice, and the second one did not
  // skip the approval.
  EXPECT_EQ(tools.calls("pkexec").size(), 2u);
  EXPECT_EQ(compose_ups(), 1u);
}

TEST_F(GalleryCommandTest, InstallGivesUpWhenImmichNeverAnswersAndPublishesNothing) {
  docker_works();
  session.sign_in();
  saved_profile_on_backend();
  // Immich's port never listens here, so the stack is started but the wait for it runs out.
  EXPECT_EQ(answer_text(app->call("install_media_gallery")), std::string("rejected: ") + gallery::kImmichWaitTimedOut);
  // The sleeps add up to exactly the configured 20 seconds, all of them on the manual clock.
  EXPECT_EQ(sleeper.total(), 20s);
  // Publishing comes after the wait, so a gallery that never answered is not announced.
  EXPECT_EQ(session.backend.count("POST", kProfile), 0u);
}

TEST_F(GalleryCommandTest, InstallAndStartNeverRunAtTheSameTime) {
  docker_works();
  session.sign_in();
  immich.listen();
  // Keeps the compose start from returning until it is released, which holds the install at a
  // known point.
  tools.hold("docker", kComposeUp);
  // Sent as a raw line because call() would wait for the answer, which cannot come while docker is
  // held. The id 1 is used below to collect it.
  app->send_line(R"({"id":1,"cmd":"install_media_gallery","args":{}})");
  // The other commands may be sent only once the install is really inside docker; earlier they
  // might be the first to take the turn.
  ASSERT_TRUE(velmora::testing::eventually([&] { return compose_ups() == 1; }, core::testing::kBackgroundWorkLimit));
  // The install now waits inside `docker compose up`.
  EXPECT_EQ(answer_text(app->call("start_media_gallery")), std::string("rejected: ") + gallery_commands::kGalleryBusy);
  EXPECT_EQ(answer_text(app->call("install_media_gallery")), std::string("rejected: ") + gallery_commands::kGalleryBusy);
  tools.release("docker", kComposeUp);
  EXPECT_TRUE(app->answer(1).contains("ok")) << app->answer(1).dump();
  // Neither of the two refused commands reached docker.
  EXPECT_EQ(compose_ups(), 1u);
  // Once it ended, a start runs.
  EXPECT_TRUE(app->call("start_media_gallery").contains("ok"));
}

TEST_F(GalleryCommandTest, OpenShowsTheGalleryInItsOwnWindowOnce) {
  docker_works();
  // There is no sign-in here: opening an installed gallery that already answers works without one.
  install_files();
  immich.listen();
  auto status = ok_status("open_media_gallery");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(compose_ups(), 0u);  // already answering: nothing started
  // Window changes are applied by the shell, so the test waits for them before it looks at a
  // snapshot.
  app->shell().sync();
  auto window = app->shell().snapshot("media-gallery");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.url, "http://127.0.0.1:2283");
  EXPECT_EQ(window->config.title, "Media Gallery");
  EXPECT_EQ(window->config.inner_size, (platform::LogicalSize{1280, 860}));
  // The page belongs to Immich and not to the app, and no script of the app is put into it.
  EXPECT_FALSE(window->config.initialization_script);

  // The second open has to find the existing window and bring it back from its minimized state; a
  // second window would show in the count below.
  app->shell().user_minimize("media-gallery");
  app->shell().sync();
  EXPECT_TRUE(app->call("open_media_gallery").contains("ok"));
  app->shell().sync();
  EXPECT_FALSE(app->shell().snapshot("media-gallery")->minimized);
  EXPECT_EQ(app->shell().windows().size(), 1u);
}

}  // namespace
}  // namespace velmora::desktop
