// The tunnel service's API over real loopback connections: the request table, the routes and
// the service's start-up and stop.
#include "tunnel_service/src/tunnel_api.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "service_common/src/service_host.h"
#include "tests/support/api_contract.h"
#include "tests/support/loopback_client.h"
#include "tests/support/other_user.h"
#include "tests/tunnel_service/tunnel_fixture.h"
#include "tunnel_service/src/pelgrun_service.h"
#include "tunnel_service/src/vpn_status.h"

namespace velmora::tunnel {
namespace {

using State = testing::ScriptedSc::State;
using testing::make_request;
using testing::send_raw_request;

// The whole body is compared byte for byte, so the order of the keys and the explicit nulls are
// part of what clients get. Both /status without a tunnel and a successful /disconnect must give
// exactly this text.
constexpr const char* kIdle =
    R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.","connectedNodeId":null,"assignment":null})";
constexpr const char* kUnauthorized = R"({"error":"pelgrun_unauthorized","success":false})";
constexpr const char* kNotFound = R"({"error":"not_found","success":false})";

// Runs the whole service on a second thread for each test and talks to it only through its port.
// The scripted service control and the fake clock live in this same process, so a test can change
// a tunnel state or move time while the service is serving.
class TunnelApiTest : public TunnelFixture {
 protected:
  void SetUp() override {
    std::promise<uint16_t> listening;
    // run_pelgrun_service returns only once it is stopped or fails to start, so it needs its own
    // thread. Its exit code is kept in service_ for TearDown.
    service_ = std::async(std::launch::async, [this, &listening] {
      return run_pelgrun_service(stop_, settings_, [&](uint16_t port) { listening.set_value(port); });
    });
    auto port = listening.get_future();
    // The wait has a limit so that a start-up that fails and never calls back ends in a failed
    // assertion instead of a hang.
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The fixture asks for port 0, which lets the kernel choose a free port, so the real number is
    // known only through the callback.
    port_ = port.get();
    // The fixture writes no token, so the service makes one while starting. Reading it only after
    // the callback means the file is already there.
    token_ = testing::read_file(env_.data_dir() / "pelgrun-token");
    ASSERT_EQ(token_.size(), 44u);
    sc_.verbs();
  }
  void TearDown() override {
    // The stop has to come before the wait, since nothing else makes a healthy service return.
    stop_.send();
    // get() alone would block without a limit, so the exit code is read only after this bounded
    // wait reports that the thread is done.
    ASSERT_EQ(service_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(service_.get(), 0);
  }
  std::string token_header() const { return "X-Velmora-Pelgrun-Token: " + token_; }

  // Declared before service_ on purpose of lifetime: members are destroyed in reverse order, and
  // the destructor of a future from std::async waits for its thread, so the channel outlives the
  // thread that uses it.
  service::StopChannel stop_;
  std::future<int> service_;
  uint16_t port_ = 0;
  std::string token_;
};

// Connections held open by another user, one who cannot read the token: a child process that
// drops to an unused uid, opens them (every other one idle, the rest with an unfinished head),
// reports, and holds them until the test lets it go.
class OtherUserConnections {
 public:
  static constexpr uid_t kUid = testing::kOtherUid;

  // Two pipes join the processes. The child sends its uid and its number of open connections
  // through ready, and release carries no data at all: the child holds on until the parent's end
  // of it closes. If a pipe cannot be made, report_ keeps its -1 values and the test's assertions
  // fail.
  OtherUserConnections(uint16_t port, int count) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    // Only system calls after the fork: the parent's other threads may hold the allocator's lock.
    child_ = ::fork();
    // The child closes its own copy of release's write end. With that copy open, its later read
    // would never see the end of the pipe and the child would never leave.
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Leaving without a report closes the pipe, so the parent reads nothing and marks the count
      // as -1.
      if (!testing::become_other_user()) ::_exit(2);
      // The first number is the uid the kernel now reports, not the one asked for, and the second
      // counts the connections that opened.
      int held[2] = {static_cast<int>(::getuid()), 0};
      // Even values of i send an unfinished head and odd ones send nothing, so a count of 1000
      // gives 500 of each. The descriptors are not stored: they stay open until the child exits.
      for (int i = 0; i < count; ++i)
        held[1] += testing::open_raw_connection(port, i % 2 ? "" : "GET /status HTTP/1.1\r\nX-Slow: 1") >= 0;
      (void)!::write(ready[1], held, sizeof held);
      // No byte is ever written to this pipe. The read returns when the parent closes its end, or
      // when the parent dies, so the child cannot outlive the test run.
      char end;
      (void)!::read(release[0], &end, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // From here on this is the one open write end, so closing it is what lets the child go.
    release_ = release[1];
    // The parent has closed its copy of ready's write end, so a child that exits early gives an
    // end of file here and not an endless wait. A short read turns the count into -1, which can't
    // be taken for a real one.
    if (child_ > 0 && ::read(ready[0], report_, sizeof report_) != sizeof report_) report_[1] = -1;
    ::close(ready[0]);
  }
  // Closing comes before waiting: the child leaves only when the pipe closes, so the other order
  // would block both processes for good.
  ~OtherUserConnections() {
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  // Stays -1 if the child never reported, which matches no real uid the tests compare it with.
  int uid() const { return report_[0]; }
  int held() const { return report_[1]; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  int report_[2] = {-1, -1};
};

// A child process with another uid holds the connections while the test, as root, sends one
// request with the token. The object lives until the end of the test body, so the connections are
// gone before TearDown stops the service.
TEST_F(TunnelApiTest, AThousandConnectionsOfAnotherUserNeverKeepTheTokenHolderOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's connections need root to switch users";
  OtherUserConnections other(port_, 1000);
  // Without this check a failed switch of user would leave connections of the test's own user, and
  // the result would prove nothing about another one.
  ASSERT_EQ(other.uid(), static_cast<int>(OtherUserConnections::kUid));
  // A lower count would mean that the service was under less load than the test claims.
  ASSERT_EQ(other.held(), 1000);
  // Answered while all of them are held, well inside the request deadline.
  testing::RawReply reply = testing::send_raw_request(port_, {make_request("GET", "/status", {token_header()})}, true,
                                                      pelgrun_api_rules().reader.request_deadline);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kIdle);
}

// Opens every connection with all but the last byte of its request, then completes them one after
// another, so the service has to keep 1000 partial requests at the same time.
TEST_F(TunnelApiTest, AThousandRequestsAtOnceAreAllAnswered) {
  std::string request = make_request("GET", "/status", {token_header()});
  // All of them are open and unfinished before the first one completes.
  std::vector<int> open;
  for (int i = 0; i < 1000; ++i) {
    // The request ends with the newline of its blank line. Holding back that single byte keeps the
    // head unfinished, and sending it later completes the request.
    open.push_back(testing::open_raw_connection(port_, std::string_view(request).substr(0, request.size() - 1)));
    ASSERT_GE(open.back(), 0);
  }
  // If the service has already closed a connection, MSG_NOSIGNAL makes send return an error for
  // the assertion to report, where SIGPIPE would end the whole test program.
  for (int fd : open) ASSERT_EQ(::send(fd, "\n", 1, MSG_NOSIGNAL), 1);
  size_t answered = 0;
  // Each comparison adds 1 or 0, so a refused or cut reply lowers the total and the failure shows
  // how many were lost.
  for (int fd : open) answered += testing::read_raw_reply(fd).body == kIdle;
  EXPECT_EQ(answered, 1000u);
}

// The shared rules with the contract's header and fixed replies, then the rows of its own routes.
TEST_F(TunnelApiTest, RequestTable) {
  testing::ApiUnderTest api{tunnel_contract::kTokenHeader, token_, kUnauthorized, kNotFound, kIdle, "/connect"};
  std::vector<testing::ApiContractCase> cases = testing::api_contract_cases(api);
  // Both rows carry the right token, so what separates them from a /connect that succeeds is the
  // missing assignment and configText.
  const testing::ApiContractCase own[] = {
      {"empty connect body", make_request("POST", "/connect", {token_header()}), 0, ""},
      {"empty connect object", make_request("POST", "/connect", {token_header()}, "{}"), 0, ""},
  };
  cases.insert(cases.end(), std::begin(own), std::end(own));
  testing::expect_api_replies(port_, cases);
  EXPECT_EQ(testing::read_file(env_.data_dir() / "morvek-service.log"), "") << "request errors are not logged";
}

TEST_F(TunnelApiTest, RequestThatNeverCompletesIsDroppedAtItsDeadline) {
  // The request line is complete, but the blank line that ends the head never comes.
  int fd = testing::open_raw_connection(port_, "GET /status HTTP/1.1\r\n");
  ASSERT_GE(fd, 0);
  // These 300 ms are real time, while the deadline runs on the fake clock, which has not moved
  // yet. A slow machine therefore can't make the connection expire early.
  EXPECT_FALSE(testing::closed_by_server(fd, std::chrono::milliseconds(300))) << "still inside its deadline";
  clock_.advance(std::chrono::seconds(3));
  EXPECT_TRUE(testing::closed_by_server(fd)) << "closed without a reply once the clock passes 3 s";
  ::close(fd);
}

TEST_F(TunnelApiTest, ConnectAndDisconnectRoundTrip) {
  // One state is enough here: the first look after the start already finds the tunnel running, so
  // connect has nothing to wait for.
  sc_.after_start({State::running});
  // The extra "more" member, with nested values, must neither fail the request nor turn up in the
  // reply, which holds just the three ids of the assignment.
  std::string body =
      R"({"assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"},"configText":"[Interface]\n","more":{"x":[1]}})";
  testing::RawReply connected = send_raw_request(port_, make_request("POST", "/connect", {token_header()}, body));
  EXPECT_EQ(connected.status, 200);
  EXPECT_EQ(connected.body,
            R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is connected.","connectedNodeId":"node-7","assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"}})");
  // An empty object is accepted as the body here, and other tests send /disconnect with no body at
  // all.
  testing::RawReply disconnected = send_raw_request(port_, make_request("POST", "/disconnect", {token_header()}, "{}"));
  EXPECT_EQ(disconnected.status, 200);
  EXPECT_EQ(disconnected.body, kIdle);
}

TEST_F(TunnelApiTest, FailedActionsAnswerTheirFixedTextAndLogTheChain) {
  // The steps before create go through, so the failure comes from the installation step. Its
  // output must reach the log and not the client, whose text is fixed.
  sc_.fail_verb("create", 5, "access denied");
  std::string body = R"({"assignment":{"id":"a","nodeId":"n","peerId":"p"},"configText":"x"})";
  testing::RawReply connect = send_raw_request(port_, make_request("POST", "/connect", {token_header()}, body));
  EXPECT_EQ(connect.status, 500);
  EXPECT_EQ(connect.body,
            R"({"error":"Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.","success":false})");
  // Disconnect reaches delete after its stop step, so failing this verb gives the second fixed
  // text.
  sc_.fail_verb("delete", 5);
  testing::RawReply disconnect = send_raw_request(port_, make_request("POST", "/disconnect", {token_header()}));
  EXPECT_EQ(disconnect.status, 500);
  EXPECT_EQ(disconnect.body, R"({"error":"Morvek could not turn off Pelgrun. Please try again.","success":false})");
  // Both failures are looked for in one reading, as the second is appended to the same log. The
  // patterns start at the bracket that closes the line's prefix, so what stands before it does not
  // matter.
  std::string log = log_text();
  EXPECT_NE(log.find("] ERROR connect: install Morvek tunnel component: sc.exe create WireGuardTunnel$VelmoraTunnel"),
            std::string::npos) << log;
  EXPECT_NE(log.find("access denied\n"), std::string::npos);
  EXPECT_NE(log.find("] ERROR disconnect: delete Morvek tunnel component: sc.exe delete"), std::string::npos);
}

size_t query_count(const testing::ScriptedSc& sc) {
  std::vector<std::string> verbs = sc.verbs();
  return static_cast<size_t>(std::count(verbs.begin(), verbs.end(), "query"));
}

// The fake clock stands still for the whole test, so the 64 requests that complete together and
// the 20 that follow all fall in the same second. These 84 answers must cost a single query.
TEST_F(TunnelApiTest, StatusRequestsWithinASecondShareOneQuery) {
  // Start-up may already have run queries of its own, so only the difference from this point
  // counts.
  size_t before = query_count(sc_);
  std::string request = make_request("GET", "/status", {token_header()});
  std::vector<int> open;
  for (int i = 0; i < 64; ++i) {
    // As the last byte is held back, all 64 requests are open before any can be answered, which
    // lets them compete for the first query.
    open.push_back(testing::open_raw_connection(port_, std::string_view(request).substr(0, request.size() - 1)));
    ASSERT_GE(open.back(), 0);
  }
  for (int fd : open) ASSERT_EQ(::send(fd, "\n", 1, MSG_NOSIGNAL), 1);
  for (int fd : open) EXPECT_EQ(testing::read_raw_reply(fd).body, kIdle);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(send_raw_request(port_, request).body, kIdle);
  EXPECT_EQ(query_count(sc_) - before, 1u);
}

TEST_F(TunnelApiTest, StatusAnswersEachStateOnceTheLastAnswerIsASecondOld) {
  struct Case {
    State state;
    const char* name;
  };
  // Five service states give three names: both pending states read as reconnecting, and a stopped
  // service reads the same as one that is not installed.
  const Case cases[] = {{State::running, "connected"},     {State::start_pending, "reconnecting"},
                        {State::stop_pending, "reconnecting"}, {State::stopped, "idle"},
                        {State::missing, "idle"}};
  std::string request = make_request("GET", "/status", {token_header()});
  for (const Case& c : cases) {
    sc_.set_state(c.state);
    // One second is exactly the age at which an answer is no longer reused. Without this step the
    // second pass would still get "connected" from the first, although the state is already
    // start_pending.
    clock_.advance(std::chrono::seconds(1));
    testing::RawReply reply = send_raw_request(port_, request);
    EXPECT_EQ(reply.status, 200);
    // Only the start of the body is compared, because the other fields differ between states. The
    // closing quote makes the whole name match.
    EXPECT_NE(reply.body.find(std::string("{\"state\":\"") + c.name + "\""), std::string::npos) << reply.body;
  }
}

TEST_F(TunnelApiTest, ConnectAndDisconnectShowOnTheNextStatusAtOnce) {
  std::string status = make_request("GET", "/status", {token_header()});
  // This first answer is there to be shared. The test never moves the clock itself, so the later
  // replies show that connect and disconnect replace an answer without waiting for it to age.
  EXPECT_EQ(send_raw_request(port_, status).body, kIdle);
  std::string body = R"({"assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"},"configText":"[Interface]\n"})";
  ASSERT_EQ(send_raw_request(port_, make_request("POST", "/connect", {token_header()}, body)).status, 200);
  EXPECT_EQ(send_raw_request(port_, status).body,
            R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is connected.","connectedNodeId":"node-7","assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"}})");
  ASSERT_EQ(send_raw_request(port_, make_request("POST", "/disconnect", {token_header()})).status, 200);
  EXPECT_EQ(send_raw_request(port_, status).body, kIdle);
}

// Unlike TunnelApiTest it starts nothing in SetUp, so each test can prepare the folder, the port
// and the tunnel state first and then run the service or the tunnel role itself.
class PelgrunServiceTest : public TunnelFixture {};

TEST_F(PelgrunServiceTest, StartUpRemovesAnEarlierTunnelBeforeListening) {
  sc_.set_state(State::running);
  std::filesystem::create_directories(env_.data_dir());
  // The newline belongs to the file and not to the token: the request below sends the token
  // without it and is accepted.
  testing::write_file(env_.data_dir() / "pelgrun-token", "kept-token\n");
  service::StopChannel stop;
  std::promise<uint16_t> listening;
  auto service = std::async(std::launch::async, [&] {
    return run_pelgrun_service(stop, settings_, [&](uint16_t port) { listening.set_value(port); });
  });
  // Blocks until the callback has run, so the next check sees the state exactly as start-up left
  // it.
  uint16_t port = listening.get_future().get();
  EXPECT_EQ(sc_.state(), State::missing);
  // The header name is in lower case here and in mixed case in token_header(), and both must work.
  EXPECT_EQ(send_raw_request(port, make_request("GET", "/status", {"x-velmora-pelgrun-token: kept-token"})).status, 200);
  stop.send();
  EXPECT_EQ(service.get(), 0);
  // An existing token is used as it is, and the file is not rewritten, not even to drop the
  // newline.
  EXPECT_EQ(testing::read_file(env_.data_dir() / "pelgrun-token"), "kept-token\n");
}

// The port is taken before any start-up work: a request that comes during the clean-up of an
// earlier tunnel waits in the listener's queue, where no other local user can have it, and is
// answered once the start-up is done.
TEST_F(PelgrunServiceTest, ThePortIsTakenBeforeTheCleanUpAndARequestMeanwhileIsAnsweredAfterIt) {
  // Binding port 0 finds a number that is free. The listener is closed again so that the service
  // can take that same port, which the request must know before the service reports it.
  Result<int> free_port = service::bind_loopback_listener(0);
  ASSERT_TRUE(free_port.ok());
  settings_.port = service::listener_port(*free_port);
  ::close(*free_port);
  sc_.set_state(State::running);
  std::filesystem::create_directories(env_.data_dir());
  testing::write_file(env_.data_dir() / "pelgrun-token", "kept-token\n");
  // The clean-up's first velmora-sc run sends the request, then goes on as the scripted one.
  auto opened = connect_at_first_sc_run(settings_.sc.program, settings_.port,
                                        make_request("GET", "/status", {"x-velmora-pelgrun-token: kept-token"}));
  service::StopChannel stop;
  std::promise<void> listening;
  auto service = std::async(std::launch::async, [&] {
    return run_pelgrun_service(stop, settings_, [&](uint16_t) { listening.set_value(); });
  });
  ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Read only after the callback, because the connection is opened during the start-up work that
  // comes before it.
  const int during = *opened;
  // An EXPECT and not an ASSERT, so that the test goes on to stop.send(). Returning here would
  // leave the future's destructor waiting for a service that nobody stops.
  EXPECT_GE(during, 0) << "nothing listened on the port during the clean-up";
  EXPECT_EQ(sc_.state(), State::missing);
  if (during >= 0) {
    testing::RawReply reply = testing::read_raw_reply(during);
    EXPECT_EQ(reply.status, 200) << reply.bytes;
    EXPECT_EQ(reply.body, kIdle) << "answered before the earlier tunnel was gone";
  }
  stop.send();
  EXPECT_EQ(service.get(), 0);
}

TEST_F(PelgrunServiceTest, PortTakenIsLoggedAndEndsWithAFailureCode) {
  // This listener stays open until the end of the test, which keeps the port occupied while the
  // service tries to bind it.
  Result<int> taken = service::bind_loopback_listener(0);
  ASSERT_TRUE(taken.ok());
  settings_.port = service::listener_port(*taken);
  // A leftover tunnel gives the clean-up something to do, so the empty list of verbs below shows
  // that it was never reached.
  sc_.set_state(State::stopped);
  service::StopChannel stop;
  // Called on the test's own thread, as a failed bind makes it return without serving.
  EXPECT_EQ(run_pelgrun_service(stop, settings_), 1);
  EXPECT_TRUE(sc_.verbs().empty()) << "the port is taken before the clean-up";
  EXPECT_NE(log_text().find("] ERROR service: bind Pelgrun service on 127.0.0.1:" + std::to_string(settings_.port) +
                            ": Address already in use (os error 98)\n"),
            std::string::npos)
      << log_text();
  ::close(*taken);
}

TEST_F(PelgrunServiceTest, UnreadableTokenStopsTheStartBeforeTheCleanUp) {
  // A folder with the token's name makes the read fail for root too, whom permission bits would
  // not stop.
  std::filesystem::create_directories(env_.data_dir() / "pelgrun-token");
  sc_.set_state(State::running);
  service::StopChannel stop;
  EXPECT_EQ(run_pelgrun_service(stop, settings_), 1);
  EXPECT_TRUE(sc_.verbs().empty());
  EXPECT_NE(log_text().find("] ERROR service: read Pelgrun service token"), std::string::npos);
}

// A user who owns ProgramData put their own folder and token there: the service never serves with
// it, touches nothing of theirs, and ends with 1 and a line that names the path.
TEST_F(PelgrunServiceTest, AFolderAnotherUserCouldChangeEndsTheStartWithOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  const std::filesystem::path program_data = env_.root() / "programdata";
  std::filesystem::create_directories(program_data);
  std::filesystem::permissions(env_.root(), std::filesystem::perms(0755));  // so they can reach it
  // The owner of the parent folder could swap what lies in it, so the service has to look above
  // its own data folder. The message expected below names this parent.
  ASSERT_EQ(::chown(program_data.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  const std::string folder = env_.data_dir().string();
  const std::string token = folder + "/pelgrun-token";
  // The folder and the token are made under the other uid, so they really belong to that user. The
  // function returns 0 only if each step worked, and 11 is the length of "their-token".
  ASSERT_EQ(testing::run_as_other_user([&] {
              if (::mkdir(folder.c_str(), 0755) != 0) return 1;
              int fd = ::open(token.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (fd < 0 || ::write(fd, "their-token", 11) != 11) return 1;
              return ::close(fd);
            }),
            0);
  sc_.set_state(State::running);
  service::StopChannel stop;
  // Written on the service's thread and read on the test's, hence atomic.
  std::atomic<bool> listened{false};
  ::testing::internal::CaptureStderr();
  // The callback sends the stop itself, so a service that wrongly starts to serve ends at once and
  // the test fails on its checks, not on the time limit.
  auto service = std::async(std::launch::async, [&] {
    return run_pelgrun_service(stop, settings_, [&](uint16_t) {
      listened = true;
      stop.send();
    });
  });
  ASSERT_EQ(service.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Taken only after the service has ended, so its last line is included.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(service.get(), 1);
  EXPECT_FALSE(listened) << "served with another user's token";
  EXPECT_TRUE(sc_.verbs().empty()) << "acted before the check";
  // The reason goes to the standard error stream because the log file would lie in the very folder
  // that was refused.
  EXPECT_EQ(said, "VelmoraPelgrun: shared data folder " + folder + ": " + program_data.string() + " is owned by uid 65534\n");
  EXPECT_EQ(testing::read_file(token), "their-token");
  EXPECT_FALSE(std::filesystem::exists(env_.data_dir() / "morvek-service.log"));
}

// The tunnel role needs exactly three arguments with --run-tunnel as the second. In the other rows
// an exact --run-service, wherever it stands, chooses the service, and what remains is the
// console.
TEST(PelgrunRoles, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    ProcessRole role;
    std::string config;
  };
  // The second row shows which rule comes first: in the path's place, "--run-service" is taken as
  // the path. With one argument more, as in the fifth row, the tunnel form no longer fits and the
  // same word chooses the service.
  const Case cases[] = {
      {{"svc", "--run-tunnel", "/c.conf.dpapi"}, ProcessRole::tunnel, "/c.conf.dpapi"},
      {{"svc", "--run-tunnel", "--run-service"}, ProcessRole::tunnel, "--run-service"},
      {{"svc", "--run-tunnel"}, ProcessRole::console, ""},
      {{"svc", "--run-tunnel", "a", "b"}, ProcessRole::console, ""},
      {{"svc", "--run-tunnel", "a", "--run-service"}, ProcessRole::service, ""},
      {{"svc", "x", "--run-service"}, ProcessRole::service, ""},
      {{"svc", "--run-service"}, ProcessRole::service, ""},
      {{"svc", "--RUN-SERVICE"}, ProcessRole::console, ""},
      {{"svc", "--run-service=1"}, ProcessRole::console, ""},
      {{"svc"}, ProcessRole::console, ""},
      {{"--run-service"}, ProcessRole::service, ""},
  };
  for (const Case& c : cases) {
    RoleChoice choice = choose_role(c.args);
    EXPECT_EQ(choice.role, c.role) << ::testing::PrintToString(c.args);
    EXPECT_EQ(choice.config_path, c.config);
  }
}

TEST_F(PelgrunServiceTest, TunnelRoleWithoutTheLibraryLogsTheLoadAndExitsWithOne) {
  // Takes away the empty placeholder that the fixture created, so the load itself fails.
  std::filesystem::remove(env_.root() / "bin" / kTunnelLibraryName);
  EXPECT_EQ(run_tunnel_role("/nowhere/VelmoraTunnel.conf.dpapi", settings_), 1);
  // The pattern stops after the colon because the loader's own wording follows it.
  std::string expected = "] ERROR tunnel: load " + (env_.root() / "bin" / kTunnelLibraryName).string() + ": ";
  EXPECT_NE(log_text().find(expected), std::string::npos) << log_text();
}

TEST_F(PelgrunServiceTest, TunnelRoleWhoseTunnelCannotStartLogsTheFailedExit) {
  // A real library replaces the fixture's empty file, so the load succeeds and the missing
  // configuration is what fails. copy_file would report an error for the existing target without
  // the overwrite option.
  std::filesystem::copy_file(VELMORA_WGTUNNEL, env_.root() / "bin" / kTunnelLibraryName,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(run_tunnel_role("/nowhere/VelmoraTunnel.conf.dpapi", settings_), 1);
  EXPECT_NE(log_text().find("] ERROR tunnel: Morvek tunnel exited with an error.\n"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace velmora::tunnel
