// Docker for the gallery with fake tools on PATH: the docker check, the compose start in the
// extension folder, the waits on a fake clock, Docker from the system's packages under a fake
// pkexec, the port probe, the LAN address and the status table.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop/src/media_gallery/docker_runtime.h"
#include "desktop/src/media_gallery/gallery_status.h"
#include "platform/lan_address.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loopback_port.h"

namespace velmora::desktop::gallery {
namespace {

using velmora::testing::FakePrograms;
using namespace std::chrono_literals;

// These argument lists serve both to script the fake docker's answers and to check the recorded
// calls.
const std::vector<std::string> kVersion = {"--version"};
const std::vector<std::string> kComposeVersion = {"compose", "version"};

// Gives each test its own fake programs, a port that refuses connections and a fake clock. The
// member order matters: the sleeper and the scoped time hold pointers to the clock, so the clock
// is declared before them and destroyed after them. Sleeping moves that clock forward, so a wait
// of ten minutes ends at once in real time.
class DockerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ip exists at first, so docker counts as missing until a test installs it.
    tools.install("ip");
    settings.probe_port = closed.port();
  }
  // The outputs carry a line end and leading spaces on purpose; the docker check must trim both
  // before it joins them with a semicolon.
  void docker_works() {
    tools.install("docker");
    tools.answer("docker", kVersion, 0, "Docker version 28.2.2, build e6534b4\n");
    tools.answer("docker", kComposeVersion, 0, "  Docker Compose version v2.36.2\n");
  }
  FakePrograms tools;
  velmora::testing::LoopbackPort closed;  // bound, never listening: refused
  GallerySettings settings;
  ManualClock clock = ManualClock::at_unix_seconds(1'797'184'312);
  RecordingSleeper sleeper{&clock};
  ScopedTime time{&clock, &sleeper};
};

TEST_F(DockerRuntimeTest, DockerCheckReportsVersionsOrWhyDockerIsUnusable) {
  auto missing = check_docker(settings);
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.message, "docker command unavailable: program not found");

  tools.install("docker");
  // Only the compose question gets an answer here. A fake program exits with 0 when nothing is
  // scripted for its arguments, hence Some(0) for docker itself next to Some(1) for compose.
  tools.answer("docker", kComposeVersion, 1, "", "docker: 'compose' is not a docker command.\n");
  auto no_compose = check_docker(settings);
  EXPECT_FALSE(no_compose.available);
  EXPECT_EQ(no_compose.message, "docker exited with status Some(0); docker compose exited with status Some(1)");

  // Scripting the same arguments again replaces the earlier answer, so the compose failure above
  // is gone.
  docker_works();
  auto works = check_docker(settings);
  EXPECT_TRUE(works.available);
  EXPECT_EQ(works.message, "Docker version 28.2.2, build e6534b4; Docker Compose version v2.36.2");
  auto calls = tools.calls("docker");
  // Calls from the earlier check are recorded too, so just the last two are compared. Without this
  // guard, size() - 2 could wrap around to a huge index.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].args, kVersion);
  EXPECT_EQ(calls.back().args, kComposeVersion);
}

TEST_F(DockerRuntimeTest, ComposeStartsInTheExtensionFolderAndReportsItsOutput) {
  docker_works();
  velmora::testing::TempDir dir;
  auto paths = media_gallery_paths_under(dir / "data", dir / "Kossam");
  std::filesystem::create_directories(paths.extension_dir);
  // No answer is scripted for compose up, so the fake exits with 0 and the start succeeds. The
  // single recorded call shows that the start does not run a version check first.
  ASSERT_TRUE(start_immich_stack(paths, settings).ok());
  auto calls = tools.calls("docker");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].working_dir, paths.extension_dir.string());
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"compose", "up", "-d"}));

  // The message takes the trimmed error output first, then the standard output, then the exit
  // status. In the second row both streams have text and "error output" wins over "out"; in the
  // third both are empty, which leaves Some(3).
  struct Case {
    int code;
    std::string out, err, text;
  } cases[] = {
      {1, "only output\n", "", "start Media Gallery: only output"},
      {1, "out", "  error output\n", "start Media Gallery: error output"},
      {3, "", "", "start Media Gallery: exited with status Some(3)"},
  };
  for (const auto& c : cases) {
    tools.answer("docker", {"compose", "up", "-d"}, c.code, c.out, c.err);
    auto failed = start_immich_stack(paths, settings);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.text);
  }
  // With the program gone there is no exit status or output to report, and the message gets a
  // different beginning from that of a failed run.
  std::filesystem::remove(tools.bin_dir() / "docker");
  auto missing = start_immich_stack(paths, settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "start docker compose: program not found");
}

TEST_F(DockerRuntimeTest, WaitsProbeAtOnceThenEveryFiveSecondsUntilTheirTimeOut) {
  velmora::testing::LoopbackPort open;
  open.listen();
  settings.probe_port = open.port();
  EXPECT_TRUE(probe_gallery_port(settings));
  EXPECT_TRUE(wait_for_immich(settings, 600s).ok());
  // The first probe comes before any sleep, so an open port costs no waiting.
  EXPECT_EQ(sleeper.count(), 0u);

  settings.probe_port = closed.port();
  EXPECT_FALSE(probe_gallery_port(settings));
  auto timed_out = wait_for_immich(settings, 600s);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), kImmichWaitTimedOut);
  EXPECT_EQ(sleeper.total(), 600s);  // attempts at 0, 5, ..., 600 seconds
  // The 121 attempts have 120 gaps of 5 seconds, and 120 * 5 = 600, so no sleep follows the last
  // attempt.
  EXPECT_EQ(sleeper.count(), 120u);

  // Docker answering on its third check: two sleeps.
  RecordingSleeper counting{&clock};
  // The fixture's sleeper already holds 120 sleeps, so a new one counts from zero on the same
  // clock.
  ScopedTime again{&clock, &counting};
  tools.install("docker");
  // The last argument is the number of the call that the answer is for. Calls one and two fail,
  // and the third falls back to exit status 0.
  tools.answer("docker", kVersion, 1, "", "", 1);
  tools.answer("docker", kVersion, 1, "", "", 2);
  EXPECT_TRUE(wait_for_docker(settings, 600s).ok());
  EXPECT_EQ(counting.count(), 2u);
  EXPECT_EQ(counting.total(), 10s);
}

// A sleeper that sets the clock back during its first sleep.
class ClockSetBack : public Sleeper {
 public:
  explicit ClockSetBack(ManualClock& clock) : clock_(clock) {}
  // The requested length is ignored and each call takes the clock back an hour, so sleeping never
  // brings the deadline closer.
  void sleep_for(std::chrono::milliseconds) override { clock_.advance(-1h); }

 private:
  ManualClock& clock_;
};

TEST_F(DockerRuntimeTest, ClockSetBackEndsTheWaitAsATimeOut) {
  ClockSetBack back(clock);
  ScopedTime set_back{&clock, &back};
  // Docker is not installed, so the first check fails and the wait has to sleep. After that the
  // elapsed time is minus 3600 seconds; a loop that only compared it with 600 would never return.
  auto failed = wait_for_docker(settings, 600s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), kDockerWaitTimedOut);
}

TEST_F(DockerRuntimeTest, DockerEngineComesFromTheSystemPackagesUnderPkexec) {
  const std::vector<std::string> install = {"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", "docker.io",
                                            "docker-compose"};
  struct Case {
    const char* name;
    bool have_pkexec;
    int code;
    std::string err;
    // Empty means the installation succeeds. Codes 126 and 127 both read as a refused approval,
    // whatever the error output says, while another code such as 100 passes on the trimmed error
    // output.
    std::optional<std::string> failure;
  } cases[] = {
      {"approved", true, 0, "", std::nullopt},
      {"dismissed", true, 126, "Error executing command as another user: Request dismissed\n",
       "install required Media Gallery components: the administrator approval was refused"},
      {"not authorized", true, 127, "", "install required Media Gallery components: the administrator approval was refused"},
      {"package manager fails", true, 100, "E: Unable to locate package docker.io\n",
       "install required Media Gallery components: E: Unable to locate package docker.io"},
      {"no pkexec", false, 0, "",
       "start required component installer: pkexec was not found. Install the \"pkexec\" package, or install "
       "docker.io docker-compose yourself (sudo apt-get install docker.io docker-compose), then try again"},
  };
  for (const auto& c : cases) {
    // A new set for each row keeps the recorded calls and the docker program of one row out of the
    // next.
    FakePrograms own;
    if (c.have_pkexec) {
      own.install("pkexec");
      own.answer("pkexec", install, c.code, "", c.err);
      // This is set for the failing rows too, yet they expect no docker afterwards: the program
      // appears only when the scripted run exits with 0.
      own.provides("pkexec", install, {"docker"});
    }
    auto installed = install_docker_engine(settings);
    if (c.failure) {
      ASSERT_FALSE(installed.ok()) << c.name;
      EXPECT_EQ(installed.error().message(), *c.failure) << c.name;
      EXPECT_FALSE(std::filesystem::exists(own.bin_dir() / "docker")) << c.name;
    } else {
      ASSERT_TRUE(installed.ok()) << c.name;
      EXPECT_TRUE(std::filesystem::exists(own.bin_dir() / "docker")) << c.name;
    }
    if (c.have_pkexec) {
      // Exactly one call also means that a refused or failed installation is not tried again.
      ASSERT_EQ(own.calls("pkexec").size(), 1u) << c.name;
      EXPECT_EQ(own.calls("pkexec")[0].args, install) << c.name;
    }
  }
}

TEST(LanAddressTest, DefaultRouteGivesTheSourceOrItsInterfaceAddress) {
  struct Case {
    const char* routes;
    const char* addresses;
    // A source address in the route is used directly. Without one, the address of the route's
    // device is looked up and its /24 suffix dropped. Loopback addresses and text that is no
    // address give an empty result.
    std::optional<std::string> lan;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.23 metric 100\n", "", "192.168.1.23"},
      {"default via 10.0.0.1 dev wlan0 proto static\n",
       "3: wlan0    inet 10.0.0.7/24 brd 10.0.0.255 scope global wlan0\\       valid_lft forever\n", "10.0.0.7"},
      {"default via 10.0.0.1 dev lo src 127.0.0.1\n", "1: lo    inet 127.0.0.1/8 scope host lo\n", std::nullopt},
      {"", "", std::nullopt},
      {"default dev -x src not-an-address\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    FakePrograms tools;
    tools.install("ip");
    tools.answer("ip", {"-4", "-o", "route", "show", "default"}, 0, c.routes);
    auto route = platform::parse_default_route(c.routes);
    // The second answer needs the device name in its arguments, so it is scripted only for routes
    // that name a usable device.
    if (route && route->device)
      tools.answer("ip", {"-4", "-o", "addr", "show", "dev", *route->device, "scope", "global"}, 0, c.addresses);
    EXPECT_EQ(platform::lan_ipv4_address(), c.lan) << c.routes;
  }
  FakePrograms failing;
  failing.install("ip");
  // The output alone would yield an address, so the empty result shows that a failing exit status
  // makes the output count for nothing.
  failing.answer("ip", {"-4", "-o", "route", "show", "default"}, 2, "default via 1.2.3.4 dev e src 1.2.3.5\n");
  EXPECT_EQ(platform::lan_ipv4_address(), std::nullopt);
}

TEST(GalleryStatusTableTest, StateSentenceAndButtonsFollowWhatWasFound) {
  const auto paths = media_gallery_paths_under("/data", "/home/u/Kossam");
  // Running decides the state first, then installed, then prepared. In these rows can_open equals
  // installed, even while running, and can_start needs installed and docker without running.
  // Missing docker changes the sentence only in the installed state.
  struct Case {
    bool prepared, installed, running, docker;
    const char* state;
    const char* message;
    bool can_start, can_open;
  } cases[] = {
      {false, false, false, false, "not_installed", "Ready to install Media Gallery.", false, false},
      {true, false, false, true, "prepared", "Media Gallery folders are prepared. Immich is not installed yet.", false,
       false},
      {true, true, false, true, "installed", "Media Gallery is installed. Start it to launch Immich.", true, true},
      {false, true, false, false, "installed",
       "Media Gallery is installed. The required runtime will be started automatically.", false, true},
      {false, false, true, true, "running", "Media Gallery is running and ready to open.", false, false},
      {true, true, true, true, "running", "Media Gallery is running and ready to open.", false, true},
  };
  for (const auto& c : cases) {
    // The docker flag travels inside the first braces, so the argument order differs from the
    // column order; swapping two of these bools would still compile.
    auto status = status_from(paths, {c.docker, "m"}, c.prepared, c.installed, c.running, "http://10.0.0.7:2283");
    EXPECT_EQ(status.install_state, c.state);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.can_start, c.can_start) << c.state;
    EXPECT_EQ(status.can_open, c.can_open) << c.state;
    EXPECT_TRUE(status.can_install);
    // The local address stays on loopback although a LAN address was passed in.
    EXPECT_EQ(status.immich_url, "http://127.0.0.1:2283");
    EXPECT_EQ(status.zendral_url, "");
  }
  // The ordered parser keeps the keys as written; the default one would sort them and hide a
  // change of order.
  auto json = nlohmann::ordered_json::parse(write_media_gallery_status(status_from(paths, {}, false, false, false, "x")));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "prepared", "running", "installState", "dockerAvailable",
                                            "dockerMessage", "runtimeInstaller", "extensionDir", "composeFile",
                                            "envFile", "mediaDir", "photosDir", "videosDir", "backupsDir",
                                            "immichUrl", "lanUrl", "zendralUrl", "canInstall", "canStart", "canOpen",
                                            "message"}));
}

}  // namespace
}  // namespace velmora::desktop::gallery
