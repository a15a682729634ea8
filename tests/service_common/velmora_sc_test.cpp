// velmora-sc as a real program with its supervised backend: verbs, exit codes, query text, and a
// service that moves from START_PENDING to RUNNING when it says READY=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "base/process_runner.h"
#include "service_common/src/sc_runner.h"
#include "service_common/src/service_host.h"
#include "tests/support/other_user.h"
#include "tests/support/service_env.h"

namespace velmora::service {
namespace {

class VelmoraScTest : public ::testing::Test {
 protected:
  testing::ServiceEnv env_;
  testing::ScopedEnv backend_{"VELMORA_SC_BACKEND", "supervised"};
  ScRunner sc_{VELMORA_SC, "run sc", false};

  ScOutput run(std::vector<std::string> args) {
    Result<ScOutput> out = run_sc(sc_, args, {0, 1, 87, 1056, 1060, 1062, 1072, 1073});
    EXPECT_TRUE(out.ok()) << out.error().full();
    return out.ok() ? *out : ScOutput{"", -1};
  }

  // Polls the real supervisor; each poll is one short child process.
  TunnelServiceState wait_for(const std::string& name, TunnelServiceState wanted) {
    TunnelServiceState state = TunnelServiceState::Other;
    for (int i = 0; i < 500; ++i) {
      state = query_tunnel_service_state(sc_, name);
      if (state == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }

  void create(const std::string& name, const std::string& bin_path) {
    ASSERT_EQ(run({"create", name, "binPath=", bin_path, "start=", "demand", "type=", "own", "error=", "normal",
                   "DisplayName=", "Test", "depend=", "Nsi/TcpIp"})
                  .exit_code,
              0);
  }
};

TEST_F(VelmoraScTest, LifeCycleWithTheExitCodesOfTheServicesTool) {
  const std::string name = "WireGuardTunnel$ScTest";
  EXPECT_EQ(run({"query", name}).exit_code, 1060);
  EXPECT_EQ(run({"stop", name}).exit_code, 1060);
  EXPECT_EQ(run({"delete", name}).exit_code, 1060);
  EXPECT_EQ(run({"sidtype", name, "unrestricted"}).exit_code, 1060);
  create(name, std::string("\"") + VELMORA_NOTIFY_SERVICE + "\"");
  EXPECT_EQ(run({"create", name, "binPath=", "/bin/true"}).exit_code, 1073);
  EXPECT_EQ(run({"sidtype", name, "unrestricted"}).exit_code, 0);
  EXPECT_EQ(run({"description", name, "A test."}).exit_code, 0);
  ScOutput stopped = run({"query", name});
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_NE(stopped.stdout_text.find("STATE              : 1  STOPPED"), std::string::npos) << stopped.stdout_text;
  EXPECT_EQ(run({"stop", name}).exit_code, 1062);

  EXPECT_EQ(run({"start", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Running), TunnelServiceState::Running);
  EXPECT_NE(run({"query", name}).stdout_text.find("STATE              : 4  RUNNING"), std::string::npos);
  EXPECT_EQ(run({"start", name}).exit_code, 1056);

  EXPECT_EQ(run({"stop", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Stopped), TunnelServiceState::Stopped);
  EXPECT_EQ(run({"delete", name}).exit_code, 0);
  EXPECT_EQ(run({"query", name}).exit_code, 1060);
}

TEST_F(VelmoraScTest, ServiceThatNeverReportsStaysStartPendingAndDeleteWaitsForItsEnd) {
  const std::string name = "WireGuardTunnel$ScSilent";
  create(name, std::string("\"") + VELMORA_NOTIFY_SERVICE + "\" --silent");
  EXPECT_EQ(run({"start", name}).exit_code, 0);
  EXPECT_EQ(query_tunnel_service_state(sc_, name), TunnelServiceState::StartPending);
  // Deleted while it runs: marked, and gone once it has stopped.
  EXPECT_EQ(run({"delete", name}).exit_code, 0);
  EXPECT_EQ(run({"delete", name}).exit_code, 1072);
  EXPECT_EQ(run({"create", name, "binPath=", "/bin/true"}).exit_code, 1072);
  EXPECT_EQ(run({"stop", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Missing), TunnelServiceState::Missing);
}

TEST_F(VelmoraScTest, NotificationsFromAnyoneButTheServiceAreIgnored) {
  const std::string name = "WireGuardTunnel$ScForged";
  create(name, std::string("\"") + VELMORA_NOTIFY_SERVICE + "\" --silent");
  ASSERT_EQ(run({"start", name}).exit_code, 0);
  std::string supervisor;
  for (int i = 0; i < 500 && supervisor.empty(); ++i) {
    supervisor = testing::read_file(env_.data_dir() / "services" / (name + ".pid"));
    if (supervisor.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(supervisor.empty());
  {
    // This test process is not the supervised service.
    const std::string socket_file = (env_.data_dir() / "services" / (std::to_string(std::stol(supervisor)) + ".notify")).string();
    testing::ScopedEnv socket("NOTIFY_SOCKET", socket_file.c_str());
    // The pid file may come before the supervisor's socket.
    bool sent = false;
    for (int i = 0; i < 500 && !sent; ++i) {
      sent = notify_service_manager("READY=1").ok();
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sent);
  }
  // The supervisor reads a notification within 100 ms; a forged one would show within a few polls.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(query_tunnel_service_state(sc_, name), TunnelServiceState::StartPending) << "poll " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run({"stop", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Stopped), TunnelServiceState::Stopped);
  EXPECT_EQ(run({"delete", name}).exit_code, 0);
}

// Another local user who binds the abstract names a supervisor would pick (one per coming process
// number) cannot keep a service from starting: its notifications come through a socket file in the
// records' folder, which goes with the supervisor.
TEST_F(VelmoraScTest, AbstractNamesTakenByOthersDoNotStopAStart) {
  std::vector<int> held;
  const pid_t next = ::getpid();
  for (pid_t pid = next; pid < next + 2000; ++pid) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string name = "velmora-sc-" + std::to_string(pid);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())) == 0)
      held.push_back(fd);
    else
      ::close(fd);
  }
  const std::string name = "WireGuardTunnel$ScSquatted";
  create(name, std::string("\"") + VELMORA_NOTIFY_SERVICE + "\"");
  EXPECT_EQ(run({"start", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Running), TunnelServiceState::Running);
  std::string supervisor = testing::read_file(env_.data_dir() / "services" / (name + ".pid"));
  ASSERT_FALSE(supervisor.empty());
  auto socket_file = env_.data_dir() / "services" / (std::to_string(std::stol(supervisor)) + ".notify");
  struct stat info {};
  ASSERT_EQ(::lstat(socket_file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(run({"stop", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Stopped), TunnelServiceState::Stopped);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_file))) << "the socket file stays behind";
  EXPECT_EQ(run({"delete", name}).exit_code, 0);
  for (int fd : held) ::close(fd);
}

TEST_F(VelmoraScTest, BadNamesAndArgumentsAreRefused) {
  EXPECT_EQ(run({"query", "../escape"}).exit_code, 87);
  EXPECT_EQ(run({"create", "S", "binPath="}).exit_code, 87);
  EXPECT_EQ(run({"create", "S", "binPath=", ""}).exit_code, 87);
  EXPECT_EQ(run({"create", "S", "shell=", "x"}).exit_code, 87);
  EXPECT_EQ(run({"frobnicate", "S"}).exit_code, 87);
}

// Text that is not UTF-8 (a path in another encoding) is a bad parameter: the tool answers 87 with its
// usual text instead of dying, writes nothing, and the record it has stays as it was.
TEST_F(VelmoraScTest, ValuesThatAreNotUtf8AreRefusedAndLeaveTheRecordAsItWas) {
  const std::string latin1 = "/opt/caf\xE9/svc";
  const auto record_file = env_.data_dir() / "services" / "WireGuardTunnel$ScBytes.json";
  ScOutput created = run({"create", "WireGuardTunnel$ScBytes", "binPath=", latin1});
  EXPECT_EQ(created.exit_code, 87);
  EXPECT_NE(created.stdout_text.find("[SC] CreateService FAILED 87:"), std::string::npos) << created.stdout_text;
  EXPECT_FALSE(std::filesystem::exists(record_file));
  EXPECT_EQ(run({"create", "WireGuardTunnel$ScBytes", "binPath=", "/bin/true", "DisplayName=", "T\xFF"}).exit_code, 87);
  EXPECT_FALSE(std::filesystem::exists(record_file));

  create("WireGuardTunnel$ScBytes", "/bin/true");
  const std::string kept = testing::read_file(record_file);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(run({"description", "WireGuardTunnel$ScBytes", "Tunnel \xC3"}).exit_code, 87);
  EXPECT_EQ(run({"sidtype", "WireGuardTunnel$ScBytes", "\xFE"}).exit_code, 87);
  EXPECT_EQ(testing::read_file(record_file), kept);
  EXPECT_EQ(run({"query", "WireGuardTunnel$ScBytes"}).exit_code, 0);
  EXPECT_EQ(run({"delete", "WireGuardTunnel$ScBytes"}).exit_code, 0);
}

}  // namespace
}  // namespace velmora::service

namespace velmora::service {
namespace {

// Where systemd runs, a started service is a transient unit: fake systemctl and systemd-run on
// PATH record what velmora-sc asks of them and answer from a state file.
class VelmoraScSystemdTest : public ::testing::Test {
 protected:
  VelmoraScSystemdTest() {
    std::filesystem::create_directories(bin());
    std::string recorder = "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> '" + log().string() + "'\n";
    testing::write_file(bin() / "systemd-run", recorder);
    testing::write_file(bin() / "systemctl",
                        recorder + "[ \"$1\" = show ] && cat '" + (env_.root() / "active").string() + "'\nexit 0\n");
    for (const char* tool : {"systemd-run", "systemctl"})
      std::filesystem::permissions(bin() / tool, std::filesystem::perms::owner_all);
    set_active("inactive");
  }
  std::filesystem::path bin() const { return env_.root() / "fakebin"; }
  std::filesystem::path log() const { return env_.root() / "calls.log"; }
  void set_active(const char* state) { testing::write_file(env_.root() / "active", std::string(state) + "\n"); }

  int run(std::vector<std::string> args) {
    ProcessRequest request;
    request.program = VELMORA_SC;
    request.args = std::move(args);
    request.env = {{"PATH", bin().string() + ":/usr/bin:/bin"}, {"VELMORA_SC_BACKEND", "systemd"}};
    Result<ProcessOutput> out = system_process_runner().run(request);
    return out.ok() && out->exit_code ? sc_windows_code(*out->exit_code) : -1;
  }

  testing::ServiceEnv env_;
};

TEST_F(VelmoraScSystemdTest, StartStopAndQueryGoThroughSystemdUnits) {
  const std::string name = "WireGuardTunnel$VelmoraTunnel";
  ASSERT_EQ(run({"create", name, "binPath=", "\"/opt/velmora/bin/svc\" --run-tunnel \"/var/lib/x y.conf.dpapi\"",
                 "DisplayName=", "Morvek"}),
            0);
  EXPECT_EQ(run({"stop", name}), 1062);
  EXPECT_EQ(run({"start", name}), 0);
  // The tunnel is an instance of the confined template unit, named after the record exactly.
  const std::string unit = "velmora-tunnel@WireGuardTunnel\\x24VelmoraTunnel.service";
  std::string calls = testing::read_file(log());
  EXPECT_NE(calls.find("systemctl reset-failed " + unit + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("systemctl start --no-block " + unit + "\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("systemd-run"), std::string::npos) << calls;
  set_active("activating");
  EXPECT_EQ(run({"start", name}), 1056);
  set_active("active");
  ScRunner sc{VELMORA_SC, "run", false};
  testing::ScopedEnv path("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
  testing::ScopedEnv backend("VELMORA_SC_BACKEND", "systemd");
  EXPECT_EQ(query_tunnel_service_state(sc, name), TunnelServiceState::Running);
  set_active("deactivating");
  EXPECT_EQ(query_tunnel_service_state(sc, name), TunnelServiceState::StopPending);
  set_active("active");
  EXPECT_EQ(run({"stop", name}), 0);
  EXPECT_NE(testing::read_file(log()).find("systemctl stop --no-block " + unit + "\n"), std::string::npos);
  set_active("failed");
  EXPECT_EQ(query_tunnel_service_state(sc, name), TunnelServiceState::Stopped);
  EXPECT_EQ(run({"delete", name}), 0);
  EXPECT_EQ(query_tunnel_service_state(sc, name), TunnelServiceState::Missing);
}

// The template unit's command: the record's command line, split as a service command line is, runs
// in velmora-sc's place.
TEST_F(VelmoraScSystemdTest, TheTemplateUnitRunsTheRecordsCommandInItsPlace) {
  const std::string name = "WireGuardTunnel$VelmoraHome";
  std::filesystem::path program = env_.root() / "tunnel program";
  std::filesystem::path out = env_.root() / "ran";
  testing::write_file(program, "#!/bin/sh\nprintf '|%s' \"$@\" > '" + out.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_EQ(run({"create", name, "binPath=", "\"" + program.string() + "\" --run-tunnel \"/var/lib/x y.conf\""}), 0);
  EXPECT_EQ(run({"__run", name}), 0);
  std::string ran = testing::read_file(out);
  EXPECT_EQ(ran, "|--run-tunnel|/var/lib/x y.conf");
  EXPECT_EQ(run({"__run", "WireGuardTunnel$Missing"}), 1060);
}

// A user who could write the records' folder wrote a record of their own: it is never started, as
// root, whatever it names; nor is a record of theirs in root's folder.
TEST_F(VelmoraScSystemdTest, ARecordAnotherUserCouldHaveWrittenIsNeverStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  const std::filesystem::path services = env_.data_dir() / "services";
  std::filesystem::create_directories(services);
  for (const char* name : {"Ours", "Theirs"})
    ASSERT_EQ(run({"create", name, "binPath=", "\"/opt/velmora/bin/svc\"", "DisplayName=", "Morvek"}), 0);
  // So they can reach what they own below.
  for (auto folder = services.parent_path(); folder != env_.root().parent_path(); folder = folder.parent_path())
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // Theirs: a record they own in root's folder, left from when the folder was open to them.
  ASSERT_EQ(::chown((services / "Theirs.json").c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  EXPECT_EQ(run({"start", "Theirs"}), 1060);
  // Planted: their record in a folder they own.
  ASSERT_EQ(::chown(services.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  const std::string planted = (services / "Planted.json").string();
  const char kRecord[] = R"({"binPath":"\"/opt/theirs/tool\" --as-root","displayName":"x"})";
  ASSERT_EQ(testing::run_as_other_user([&] {
              int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (fd < 0 || ::write(fd, kRecord, sizeof kRecord - 1) != static_cast<ssize_t>(sizeof kRecord - 1)) return 1;
              return ::close(fd);
            }),
            0);
  EXPECT_EQ(run({"start", "Planted"}), 1060);
  EXPECT_EQ(run({"start", "Ours"}), 1060) << "the folder is theirs now";
  EXPECT_EQ(testing::read_file(log()).find("systemctl start"), std::string::npos) << testing::read_file(log());
}

}  // namespace
}  // namespace velmora::service
