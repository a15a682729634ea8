// The private server API over real loopback connections: the request table, the routes, the peer
// routes with their tunnel refresh, and the service's start-up, re-enable and stop sequence.
#include "private_server_service/src/main/private_server_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "platform/data_protection.h"
#include "private_server_service/src/main/home_keys.h"
#include "private_server_service/src/main/home_tunnel.h"
#include "private_server_service/src/main/private_server_service.h"
#include "private_server_service/src/peers/peer_store.h"
#include "tests/private_server_service/private_server_fixture.h"
#include "tests/support/api_contract.h"
#include "tests/support/loopback_client.h"
#include "tests/support/other_user.h"

namespace velmora::private_server {
namespace {

using State = testing::ScriptedSc::State;
using testing::make_request;
using testing::send_raw_request;

// Replies are compared as whole bodies, so field order and spacing in these texts count.
constexpr const char* kUnauthorized = R"({"error":"unauthorized"})";
constexpr const char* kNotFound = R"({"error":"not_found"})";
// Before the first enable there is no key to show and no tunnel service, hence null and "missing".
// 51821 is the port that the tunnel's configuration names as ListenPort.
constexpr const char* kOffStatus =
    R"({"enabled":false,"publicKey":null,"listenPort":51821,"relayEndpoint":null,"tunnelState":"missing","peerCount":0})";

// Runs the whole service on a thread of its own and talks to it over loopback connections, while
// sc, nft, sysctl and wg stay scripted or recorded. SetUp starts the service, call() sends one
// request with the token the service wrote, and TearDown sends the stop and expects exit code 0.
// Settings must be in place before start(), so derived classes override SetUp to change them
// first.
class PrivateServerApiTest : public PrivateServerFixture {
 protected:
  // The fixture sets port 0, so the system picks a free port and the service reports it through
  // the callback. The token file is read only after that, because the service has it in place by
  // the time it calls back. May be called again once the earlier run has ended.
  void start() {
    std::promise<uint16_t> listening;
    service_ = std::async(std::launch::async, [this, &listening] {
      return run_private_server_service(stop_, settings_, [&](uint16_t port) { listening.set_value(port); });
    });
    auto port = listening.get_future();
    // A service that ends before listening never calls back; the time limit turns that into a
    // failed test instead of a hang.
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port.get();
    token_ = testing::read_file(data() / "private-server-token");
  }
  void SetUp() override { start(); }
  void TearDown() override {
    // After get() a future is no longer valid, so a test that collected the result itself leaves
    // nothing to stop here.
    if (!service_.valid()) return;
    stop_.send();
    ASSERT_EQ(service_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(service_.get(), 0);
  }
  std::string token_header() const { return "X-Velmora-Private-Server-Token: " + token_; }
  testing::RawReply call(const char* method, const char* path, std::string body = "") {
    return send_raw_request(port_, make_request(method, path, {token_header()}, body));
  }

  // Declared before service_ and so destroyed after it: the future of std::async waits for its
  // thread when destroyed, and that thread still uses the channel.
  service::StopChannel stop_;
  std::future<int> service_;
  uint16_t port_ = 0;
  std::string token_;
};

// The shared rules with the contract's header and fixed replies, then the rows of its own routes.
TEST_F(PrivateServerApiTest, RequestTable) {
  // The token goes into the header exactly as read from the file, with nothing trimmed.
  ASSERT_EQ(token_.size(), 44u);
  testing::ApiUnderTest api{home_server_contract::kTokenHeader, token_, kUnauthorized, kNotFound, kOffStatus,
                            "/add-peer"};
  std::vector<testing::ApiContractCase> cases = testing::api_contract_cases(api);
  // In the first row Content-Length 5 cuts the body to {"pub, and the ten digits after it are not
  // read as part of it. That is no JSON, and the route answers as if the key were absent.
  const testing::ApiContractCase own[] = {
      {"content length 5 of 10", "DELETE /remove-peer HTTP/1.1\r\nContent-Length: 5\r\n" + token_header() + "\r\n\r\n{\"pub0123456789", 500, R"({"error":"publicKey is required"})"},
      {"add-peer without body", make_request("POST", "/add-peer", {token_header()}), 500, R"({"error":"publicKey is required"})"},
      {"scan-now", make_request("POST", "/scan-now", {token_header()}), 200, R"({"success":true})"},
      {"local devices", make_request("GET", "/local-devices", {token_header()}), 200, R"({"devices":[]})"},
      {"peer stats", make_request("GET", "/peer-stats", {token_header()}), 200, R"({"peers":[]})"},
  };
  cases.insert(cases.end(), std::begin(own), std::end(own));
  testing::expect_api_replies(port_, cases);
  // /scan-now answered success above, yet the hook must not have been called.
  EXPECT_EQ(scans_started_, 0) << "the LAN scan is off";
  std::string log = log_text();
  EXPECT_NE(log.find("] ERROR add-peer: publicKey is required\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] ERROR remove-peer: publicKey is required\n"), std::string::npos) << log;
}

TEST_F(PrivateServerApiTest, HooksAnswerTheListRoutesSorted) {
  // SetUp has already started a service with the default hooks. It must have ended before
  // settings_ changes, since its thread works with them; get() waits for that and frees service_
  // for the next start().
  stop_.send();
  service_.get();
  // The fields are given out of order on purpose: nlohmann::json keeps object keys sorted, so the
  // reply has ip before mac.
  settings_.list_local_devices = [] { return nlohmann::json::array({{{"mac", "aa"}, {"ip", "192.168.1.2"}}}); };
  settings_.collect_peer_stats = [] { return nlohmann::json::array({{{"rx", 1}, {"publicKey", "k"}}}); };
  settings_.lan_scan_enabled = true;
  start();
  // Both scan hooks raise the same counter, so 2 stands for one call of each; the first service
  // added nothing because its scan was off.
  EXPECT_EQ(scans_started_, 2) << "a scan at start and the periodic one";
  EXPECT_EQ(call("GET", "/local-devices").body, R"({"devices":[{"ip":"192.168.1.2","mac":"aa"}]})");
  EXPECT_EQ(call("GET", "/peer-stats").body, R"({"peers":[{"publicKey":"k","rx":1}]})");
  call("POST", "/scan-now");
  EXPECT_EQ(scans_started_, 3);
}

TEST_F(PrivateServerApiTest, PeerChangesRefreshARunningTunnel) {
  // Spaces around the key are trimmed before it is checked and stored, while the user id keeps its
  // leading space.
  testing::RawReply stopped_add = call("POST", "/add-peer", std::string(R"({"publicKey":"  )") + kPeerKeyA + R"( ","userId":" u"})");
  EXPECT_EQ(stopped_add.status, 200);
  EXPECT_EQ(stopped_add.body, std::string(R"({"userId":" u","publicKey":")") + kPeerKeyA +
                                  R"(","wgIp":"10.100.0.2","addedAt":1700000000})");
  EXPECT_TRUE(processes_.calls_of("wg-recorded").empty()) << "no refresh while the tunnel is not running";

  ASSERT_TRUE(call("POST", "/enable").status == 200);
  // The recorded verbs pile up over the whole test, so the list's length now marks where those of
  // the next request begin.
  std::vector<std::string> before = sc_.verbs();
  testing::RawReply running_add = call("POST", "/add-peer", std::string(R"({"publicKey":")") + kPeerKeyB + R"("})");
  EXPECT_EQ(running_add.status, 200);
  std::vector<std::string> after = sc_.verbs();
  std::vector<std::string> refresh(after.begin() + static_cast<long>(before.size()), after.end());
  // One look at the state is all that is asked of sc; a restart would show up here as stop and
  // start.
  EXPECT_EQ(refresh, (std::vector<std::string>{"query"})) << "the running tunnel is never restarted";
  auto wg = processes_.calls_of("wg-recorded");
  ASSERT_EQ(wg.size(), 1u);
  // syncconf brings the live peers in line with the text on standard input while the interface
  // stays up. The private key thus appears neither in the arguments nor in a further file.
  EXPECT_EQ(wg[0].args, (std::vector<std::string>{"syncconf", "VelmoraHome", "/dev/stdin"}));
  HomeKeyPair pair = *load_home_private_key(data(), key_file());
  // The text holds the full peer list, not just the change: key A, added while the tunnel was off,
  // is in it beside key B.
  EXPECT_EQ(wg[0].stdin_bytes, "[Interface]\nPrivateKey = " + pair.private_key + "\nListenPort = 51821\n[Peer]\nPublicKey = " +
                                   kPeerKeyA + "\nAllowedIPs = 10.100.0.2/32\n[Peer]\nPublicKey = " + kPeerKeyB +
                                   "\nAllowedIPs = 10.100.0.3/32\n");

  EXPECT_EQ(call("DELETE", "/remove-peer", std::string(R"({"publicKey":")") + kPeerKeyB + R"("})").body,
            R"({"success":true})");
  EXPECT_EQ(read_peer_store(data() / "private-server-peers.json")->peers.size(), 1u);
  wg = processes_.calls_of("wg-recorded");
  ASSERT_EQ(wg.size(), 2u);
  // syncconf drops peers that its input does not name, so leaving key B out is what removes it.
  EXPECT_EQ(wg[1].stdin_bytes->find(kPeerKeyB), std::string::npos) << "the removed peer leaves the live tunnel";
}

TEST_F(PrivateServerApiTest, FailedRefreshIsReportedAndTheChangeKept) {
  ASSERT_EQ(call("POST", "/enable").status, 200);
  // From here on every wg run fails, for the add and for the removal below.
  processes_.on_run("wg-recorded", testing::RecordingProcessRunner::exits_with(1, "", "Unable to modify interface"));
  testing::RawReply reply = call("POST", "/add-peer", std::string(R"({"publicKey":")") + kPeerKeyA + R"("})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"peer saved, but the home tunnel could not be updated"})");
  // The store is written before the tunnel is updated and is not rolled back, so the peer is there
  // although the reply is a 500.
  EXPECT_EQ(read_peer_store(data() / "private-server-peers.json")->peers.size(), 1u);
  // The reply carries only the short message; the cause, with wg's exit code, goes to the log.
  EXPECT_NE(log_text().find("] ERROR add-peer: peer saved, but the home tunnel could not be updated: update home "
                            "tunnel peers: wg syncconf failed with exit code 1"),
            std::string::npos)
      << log_text();
  testing::RawReply removed = call("DELETE", "/remove-peer", std::string(R"({"publicKey":")") + kPeerKeyA + R"("})");
  EXPECT_EQ(removed.status, 500) << "a removal the tunnel did not take is never answered as done";
}

// A change answers success only once the live tunnel holds it: a tunnel still starting is waited
// for; one whose state cannot be read makes the answer say so.
TEST_F(PrivateServerApiTest, ChangesWhileTheTunnelStartsWaitAndUnknownStatesFail) {
  ASSERT_EQ(call("POST", "/enable").status, 200);
  // A tunnel that went down and is starting again, as after a restart of its process.
  sc_.set_state(State::stopped);
  // The states that follow the start: three times pending, then running. An add that looked only
  // once would find the tunnel not running and skip the refresh.
  sc_.after_start({State::start_pending, State::start_pending, State::start_pending, State::running});
  ASSERT_TRUE(start_home_tunnel_service(settings_).ok());
  // Forgets the earlier runs, so that the count of one below belongs to the add alone.
  processes_.clear();
  testing::RawReply added = call("POST", "/add-peer", std::string(R"({"publicKey":")") + kPeerKeyA + R"("})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(processes_.calls_of("wg-recorded").size(), 1u) << "applied once the tunnel runs";
  EXPECT_EQ(sc_.state(), State::running);

  // With the query refused, the state is unknown. Treating it like a stopped tunnel would skip the
  // refresh and answer 200, so it has to count as a failure.
  sc_.fail_verb("query", 5, "denied");
  testing::RawReply unknown = call("POST", "/add-peer", std::string(R"({"publicKey":")") + kPeerKeyB + R"("})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(log_text().find("peer saved, but the home tunnel could not be updated: home server tunnel is Other"),
            std::string::npos)
      << log_text();
}

TEST_F(PrivateServerApiTest, EnableAndDisableAnswerTheStatusAndLogFailures) {
  // The route takes no input, so a body that is not JSON does not matter.
  testing::RawReply enabled = call("POST", "/enable", "not json");
  EXPECT_EQ(enabled.status, 200);
  EXPECT_NE(enabled.body.find(R"("enabled":true,)"), std::string::npos) << enabled.body;
  EXPECT_NE(enabled.body.find(R"("tunnelState":"running")"), std::string::npos);
  testing::RawReply key = call("GET", "/public-key");
  EXPECT_EQ(key.body, R"({"publicKey":")" + load_home_private_key(data(), key_file())->public_key + R"("})");
  // The reply names only the step that failed; the program's command line and code 5 are left to
  // the log.
  sc_.fail_verb("stop", 5, "refused");
  testing::RawReply refused = call("POST", "/disable");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"stop home server tunnel"})");
  EXPECT_NE(log_text().find("] ERROR disable: stop home server tunnel: sc.exe stop WireGuardTunnel$VelmoraHome failed (code 5)"),
            std::string::npos);
}

// GET /status reads the tunnel's state through the short cache: requests within a second share one
// velmora-sc query, and enable and disable make the next read query again.
class PrivateServerCachedStatusTest : public PrivateServerApiTest {
 protected:
  // The cache has to be in the settings before start(), so the base SetUp is replaced, not called.
  void SetUp() override {
    settings_.tunnel_states = std::make_shared<service::ServiceStateCache>();
    start();
  }
  // Counts every query since the fixture was made, including those of the start-up, so a test
  // compares with an earlier count.
  size_t queries() const {
    auto verbs = sc_.verbs();
    return static_cast<size_t>(std::count(verbs.begin(), verbs.end(), "query"));
  }
};

TEST_F(PrivateServerCachedStatusTest, StatusReadsShareOneQueryPerSecondAndASwitchDropsIt) {
  sc_.set_state(State::stopped);
  const size_t before = queries();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call("GET", "/status").status, 200);
  // Twenty reads without the clock moving cost a single query, and a full second is enough to make
  // the next read ask again, which gives before + 2.
  EXPECT_EQ(queries(), before + 1);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_NE(call("GET", "/status").body.find(R"("tunnelState":"stopped")"), std::string::npos);
  EXPECT_EQ(queries(), before + 2);

  // Enabled: the status says so at once, not a second later.
  ASSERT_EQ(call("POST", "/enable").status, 200);
  // The clock has not moved since the last read, so a cache that enable did not drop would still
  // answer "stopped".
  testing::RawReply on = call("GET", "/status");
  EXPECT_NE(on.body.find(R"("enabled":true,)"), std::string::npos) << on.body;
  EXPECT_NE(on.body.find(R"("tunnelState":"running")"), std::string::npos) << on.body;
  ASSERT_EQ(call("POST", "/disable").status, 200);
  testing::RawReply off = call("GET", "/status");
  EXPECT_NE(off.body.find(R"("enabled":false,)"), std::string::npos) << off.body;
}

// The service as its entry sets it up: the key file comes from the environment at start-up, and
// by the time requests arrive the environment names another account's folder.
class PrivateServerKeyFileTest : public PrivateServerApiTest {
 protected:
  // The order matters: the key file is resolved while the environment still names the test's own
  // folder, then HOME and XDG_CONFIG_HOME change, and only then does the service start. Code that
  // looked the path up again later would end up under elsewhere().
  void SetUp() override {
    settings_.data_protection_key_file = default_private_server_settings().data_protection_key_file;
    // Changed before the service's threads start, so no thread reads it while it changes.
    home_ = std::make_unique<testing::ScopedEnv>("HOME", elsewhere().c_str());
    config_home_ = std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (elsewhere() / ".config").c_str());
    start();
  }
  std::filesystem::path elsewhere() const { return env_.root() / "elsewhere"; }

  // Kept as members so that the changed environment lasts until TearDown has waited for the
  // service to end.
  std::unique_ptr<testing::ScopedEnv> home_, config_home_;
};

TEST_F(PrivateServerKeyFileTest, EverySealedFileUsesTheKeyFileResolvedAtStartUp) {
  EXPECT_EQ(key_file(), env_.env_key_file());
  ASSERT_EQ(call("POST", "/enable").status, 200);
  // A peer added while the tunnel runs rewrites the configuration with the stored private key.
  ASSERT_EQ(call("POST", "/add-peer", std::string(R"({"publicKey":")") + kPeerKeyA + R"("})").status, 200);
  testing::RawReply key = call("GET", "/public-key");
  Result<HomeKeyPair> pair = load_home_private_key(data(), env_.env_key_file());
  ASSERT_TRUE(pair.ok()) << pair.error().full();
  EXPECT_EQ(key.body, R"({"publicKey":")" + pair->public_key + R"("})");
  // Opening the sealed configuration with the start-up key file shows that the service sealed it
  // with the same one.
  Result<std::string> config =
      platform::unprotect_data(testing::read_file(data() / "tunnels" / "VelmoraHome.conf.dpapi"), env_.env_key_file());
  ASSERT_TRUE(config.ok());
  EXPECT_NE(config->find(kPeerKeyA), std::string::npos);
  // A key file resolved anew during a request would have created this folder.
  EXPECT_FALSE(std::filesystem::exists(elsewhere()));
}

class PrivateServerLifeTest : public PrivateServerFixture {};

TEST_F(PrivateServerLifeTest, EnabledStateFileBringsTheTunnelBackBeforeTheApiAndStopTearsDown) {
  struct Case {
    const char* state;
    bool re_enables;
  };
  // Only the JSON value true in an object counts: the text "true", a bare array and a missing
  // file, given as nullptr, all leave the tunnel off.
  const Case cases[] = {{R"({"enabled":true})", true},
                        {R"({"enabled":"true"})", false},
                        {R"({"enabled":false})", false},
                        {R"([true])", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    // A new script under the program name from the settings gives each case its own tunnel state,
    // untouched by the case before.
    testing::ScriptedSc sc(processes_, "velmora-sc-scripted");
    std::filesystem::create_directories(data());
    std::filesystem::remove(data() / "private-server-state.json");
    if (c.state) testing::write_file(data() / "private-server-state.json", c.state);
    service::StopChannel stop;
    std::promise<testing::ScriptedSc::State> seen_at_listen;
    auto service = std::async(std::launch::async, [&] {
      // The state is taken inside the callback, so it shows whether the tunnel was already up when
      // the service reported that it listens.
      return run_private_server_service(stop, settings_, [&](uint16_t) { seen_at_listen.set_value(sc.state()); });
    });
    EXPECT_EQ(seen_at_listen.get_future().get() == State::running, c.re_enables) << (c.state ? c.state : "no file");
    stop.send();
    EXPECT_EQ(service.get(), 0);
    EXPECT_EQ(sc.state(), State::missing) << "the stop sequence removes the tunnel";
    if (c.state) {
      // Stopping the service is not the same as disabling: the file keeps its value, so the next
      // start brings the tunnel back.
      EXPECT_EQ(testing::read_file(data() / "private-server-state.json"), c.state) << "left as it was";
    }
  }
}

// The port is taken before any start-up work: a request that comes during the re-enable (which may
// take seconds) waits in the listener's queue, where no other local user can have it, and is
// answered once the start-up is done.
TEST_F(PrivateServerLifeTest, ThePortIsTakenBeforeTheReEnableAndARequestMeanwhileIsAnsweredAfterIt) {
  // Binding port 0 finds a free port, which is closed again so that the service can take it. It
  // must be known beforehand, because the request goes out before the service reports its port.
  Result<int> free_port = service::bind_loopback_listener(0);
  ASSERT_TRUE(free_port.ok());
  settings_.port = service::listener_port(*free_port);
  ::close(*free_port);
  std::filesystem::create_directories(data());
  testing::write_file(data() / "private-server-state.json", R"({"enabled":true})");
  // A token file that already exists is used, not replaced, and its line break is not part of the
  // token, as the request's header shows.
  testing::write_file(data() / "private-server-token", "kept-token\n");
  // The re-enable's first velmora-sc run sends the request, then goes on as the scripted one.
  auto opened = connect_at_first_sc_run(settings_.sc.program, settings_.port,
                                        make_request("GET", "/status", {"X-Velmora-Private-Server-Token: kept-token"}));
  service::StopChannel stop;
  std::promise<void> listening;
  auto service = std::async(std::launch::async, [&] {
    return run_private_server_service(stop, settings_, [&](uint16_t) { listening.set_value(); });
  });
  ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Read only after the callback, when the re-enable that fills it on the service's thread is
  // over.
  const int during = *opened;
  EXPECT_GE(during, 0) << "nothing listened on the port during the re-enable";
  if (during >= 0) {
    testing::RawReply reply = testing::read_raw_reply(during);
    EXPECT_EQ(reply.status, 200) << reply.bytes;
    // "running" can only be the answer if the request waited for the re-enable to finish.
    EXPECT_NE(reply.body.find(R"("tunnelState":"running")"), std::string::npos) << "answered before the re-enable: " << reply.body;
  }
  stop.send();
  EXPECT_EQ(service.get(), 0);
}

TEST_F(PrivateServerLifeTest, PortInUseIsLoggedRunsTheStopSequenceAndFails) {
  // Held open until the end of the test, so the service's own bind must fail.
  Result<int> taken = service::bind_loopback_listener(0);
  ASSERT_TRUE(taken.ok());
  settings_.port = service::listener_port(*taken);
  // Stands for a tunnel left from an earlier run: the stop sequence must remove it although this
  // run never got to listen.
  sc_.set_state(State::running);
  service::StopChannel stop;
  // Called on the test's own thread, since a failed bind makes it return without a stop.
  EXPECT_EQ(run_private_server_service(stop, settings_), 1) << "so the unit's restart-on-failure fires";
  EXPECT_EQ(sc_.state(), State::missing);
  EXPECT_EQ(processes_.calls_of("nft-recorded").size(), 1u);
  // 98 is Linux's number for EADDRINUSE.
  EXPECT_NE(log_text().find("] ERROR service: bind private server on 127.0.0.1:" + std::to_string(settings_.port) +
                            ": Address already in use (os error 98)\n"),
            std::string::npos)
      << log_text();
  ::close(*taken);
}

// A user who owns the folder above the shared one made it theirs and asked for a re-enable: the
// service acts on nothing in it, ends with 1 and says which path it refused.
TEST_F(PrivateServerLifeTest, AFolderAnotherUserCouldChangeIsRefusedBeforeAnyStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  const std::filesystem::path program_data = env_.root() / "programdata";
  std::filesystem::create_directories(program_data);
  std::filesystem::permissions(env_.root(), std::filesystem::perms(0755));  // so they can reach it
  ASSERT_EQ(::chown(program_data.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  const std::string folder = data().string();
  const std::string state = folder + "/private-server-state.json";
  // Works as the other user, so that both folder and file belong to them. O_EXCL makes sure the
  // file is new, 16 is the length of {"enabled":true}, and the result is 0 only if each step
  // worked.
  ASSERT_EQ(testing::run_as_other_user([&] {
              if (::mkdir(folder.c_str(), 0755) != 0) return 1;
              int fd = ::open(state.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (fd < 0 || ::write(fd, R"({"enabled":true})", 16) != 16) return 1;
              return ::close(fd);
            }),
            0);
  sc_.set_state(State::missing);
  service::StopChannel stop;
  ::testing::internal::CaptureStderr();
  auto service = std::async(std::launch::async, [&] {
    // Should the service come up after all, it is stopped at once, so the test fails on the exit
    // code instead of waiting.
    return run_private_server_service(stop, settings_, [&](uint16_t) { stop.send(); });
  });
  ASSERT_EQ(service.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(service.get(), 1);
  EXPECT_TRUE(sc_.verbs().empty()) << "acted on their folder";
  // Unlike after a failed bind, not even the stop sequence runs.
  EXPECT_TRUE(processes_.calls_of("nft-recorded").empty());
  // The message goes to standard error because the log file would lie in the refused folder. It
  // names the parent folder, whose owner is the reason.
  EXPECT_EQ(said, "VelmoraPrivateServer: shared data folder " + folder + ": " + program_data.string() +
                      " is owned by uid 65534\n");
  EXPECT_FALSE(std::filesystem::exists(data() / "private-server-token"));
}

TEST_F(PrivateServerLifeTest, CommandLineRoles) {
  // Without the library the tunnel role fails while loading it, so it returns 1 instead of running
  // on.
  std::filesystem::remove(env_.root() / "bin" / service::kTunnelLibraryFile);
  EXPECT_EQ(private_server_main({"svc"}, settings_), 0);
  // The upper-case form ends at once with 0, just like no argument, so it does not start the
  // service.
  EXPECT_EQ(private_server_main({"svc", "--RUN-SERVICE"}, settings_), 0);
  EXPECT_EQ(private_server_main({"svc", "--run-tunnel", "/x/VelmoraHome.conf.dpapi"}, settings_), 1);
  EXPECT_NE(log_text().find("] ERROR tunnel: load "), std::string::npos);
  EXPECT_EQ(log_text().find("--run-tunnel"), std::string::npos);
}

}  // namespace
}  // namespace velmora::private_server
