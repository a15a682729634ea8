// The status mapping and the stored assignment file.
#include "tunnel_service/src/vpn_status.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/data_protection.h"
#include "tests/tunnel_service/tunnel_fixture.h"

namespace velmora::tunnel {
namespace {

using service::TunnelServiceState;
using State = testing::ScriptedSc::State;

// Checks how a service state and an optional stored assignment become the status JSON, how the
// assignment is kept as a protected file, and how callers share one state query. The mapping tests
// are plain calls, while the file tests store under the fixture's data directory with its key file
// and read back with the same key. The cache tests script the sc program so that a query blocks
// until the test lets it go, and they count how many queries began. Freshness there is judged by
// the fixture's clock, which moves only when a test advances it.
const StoredVpnAssignment kStored{{"a-1", "node-7", "peer-3"}, "/var/lib/VelmoraAI/tunnels/VelmoraTunnel.conf.dpapi"};

TEST(VpnStatusMapping, Table) {
  struct Case {
    TunnelServiceState state;
    bool stored;
    const char* json;
  };
  // One of these two tails completes the head in each case, so the node id and the assignment
  // appear or turn null together, depending only on whether an assignment is stored.
  const char* with = R"("connectedNodeId":"node-7","assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"}})";
  const char* without = R"("connectedNodeId":null,"assignment":null})";
  // The stored assignment matters to the state word only in some rows: Missing gives
  // "disconnected" with one and "idle" without, while Running gives "connected" either way. Both
  // of the off states share the message "Pelgrun is off."
  const Case cases[] = {
      {TunnelServiceState::Running, true, R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is connected.",)"},
      {TunnelServiceState::Running, false, R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is connected.",)"},
      {TunnelServiceState::StartPending, true, R"({"state":"reconnecting","connected":false,"reconnecting":true,"killSwitchEnforced":false,"message":"Pelgrun is reconnecting.",)"},
      {TunnelServiceState::StopPending, false, R"({"state":"reconnecting","connected":false,"reconnecting":true,"killSwitchEnforced":false,"message":"Pelgrun is reconnecting.",)"},
      {TunnelServiceState::Stopped, true, R"({"state":"disconnected","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.",)"},
      {TunnelServiceState::Missing, true, R"({"state":"disconnected","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.",)"},
      {TunnelServiceState::Other, false, R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.",)"},
      {TunnelServiceState::Missing, false, R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.",)"},
  };
  for (const Case& c : cases) {
    // Wrapping kStored in std::optional gives both arms of the conditional a common type; a bare
    // kStored beside std::nullopt has none.
    VpnStatus status = map_tunnel_status(c.state, c.stored ? std::optional(kStored) : std::nullopt);
    EXPECT_EQ(vpn_status_json(status), std::string(c.json) + (c.stored ? with : without))
        << service::tunnel_service_state_name(c.state) << " stored=" << c.stored;
  }
}

TEST(VpnStatusMapping, TextIsEscapedAsJson) {
  // The hex escape ends at the next backslash, so the node id is three bytes: the letter n, byte 1
  // and a newline.
  StoredVpnAssignment odd{{"q\"b\\", "n\x01\n", "\xC3\xA9"}, "c"};
  VpnStatus status = map_tunnel_status(TunnelServiceState::Running, odd);
  EXPECT_NE(vpn_status_json(status).find(R"("connectedNodeId":"n\u0001\n")"), std::string::npos);
  EXPECT_NE(vpn_status_json(status).find(R"("id":"q\"b\\")"), std::string::npos);
}

// Adds nothing to TunnelFixture. The name groups the tests, and each test still gets a new fixture
// object.
class StoredAssignmentTest : public TunnelFixture {};

TEST_F(StoredAssignmentTest, StoredThenReadBackProtectedAndPrivate) {
  ASSERT_TRUE(store_vpn_assignment(kStored, key_file()).ok());
  std::string blob = testing::read_file(env_.data_dir() / "pelgrun-assignment.dpapi");
  // The node id must not be legible in the file, so storing plain JSON would fail here even though
  // it might read back.
  EXPECT_EQ(blob.find("node-7"), std::string::npos);
  // Unprotecting with the same key must give exactly the serialized text, with nothing added
  // before or after it.
  EXPECT_EQ(*platform::unprotect_data(blob, key_file()), stored_assignment_json(kStored));
  EXPECT_EQ(stored_assignment_json(kStored),
            R"({"assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"},"configPath":"/var/lib/VelmoraAI/tunnels/VelmoraTunnel.conf.dpapi"})");
  std::optional<StoredVpnAssignment> back = read_stored_assignment(key_file());
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->assignment, kStored.assignment);
  // The mask keeps the nine read, write and execute bits. What remains must be 0600, so group and
  // others have no access to the file.
  EXPECT_EQ(std::filesystem::status(env_.data_dir() / "pelgrun-assignment.dpapi").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StoredAssignmentTest, ReaderTable) {
  struct Case {
    std::string json;
    bool readable;
  };
  // The reader skips unknown members at both levels, allows blanks around the value and also takes
  // the fields by position from arrays. A missing, null, wrongly typed or repeated field, or extra
  // bytes after the value, makes the whole file unreadable.
  const Case cases[] = {
      {R"({"assignment":{"id":"a","nodeId":"n","peerId":"p","x":[1,{}]},"configPath":"c","extra":null})", true},
      {R"( [["a","n","p"],"c"] )", true},
      {R"({"assignment":{"id":"a","nodeId":"n","peerId":"p"}})", false},              // no configPath
      {R"({"assignment":{"id":"a","nodeId":"n","peerId":"p"},"configPath":"c"} x)", false},  // bytes after it
      {R"({"assignment":{"id":"a","nodeId":"n","peerId":1},"configPath":"c"})", false},
      {R"({"assignment":null,"configPath":"c"})", false},
      {R"({"configPath":"c","configPath":"d","assignment":{"id":"a","nodeId":"n","peerId":"p"}})", false},
  };
  // The file is written directly here, without a store call beforehand, so the test makes the
  // folder itself.
  std::filesystem::create_directories(env_.data_dir());
  for (const Case& c : cases) {
    // Each text is protected with the right key, so a refusal can only come from its JSON and not
    // from unprotecting it.
    testing::write_file(env_.data_dir() / "pelgrun-assignment.dpapi", *platform::protect_data(c.json, key_file()));
    EXPECT_EQ(read_stored_assignment(key_file()).has_value(), c.readable) << c.json;
  }
  // This text has each required field, so its lack of protection is the one reason left to refuse
  // it.
  testing::write_file(env_.data_dir() / "pelgrun-assignment.dpapi",
                      R"({"assignment":{"id":"a","nodeId":"n","peerId":"p"},"configPath":"c"})");
  EXPECT_FALSE(read_stored_assignment(key_file()).has_value()) << "plain JSON is not protected data";
}

TEST_F(StoredAssignmentTest, StatusReadsTheTunnelStateAndTheStoredNode) {
  // Nothing is stored yet, so the state is "idle" and both the node and the assignment are null.
  EXPECT_EQ(vpn_status_json(read_tunnel_status(settings_)),
            R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.","connectedNodeId":null,"assignment":null})");
  ASSERT_TRUE(store_vpn_assignment(kStored, key_file()).ok());
  sc_.set_state(State::stopped);
  VpnStatus stopped = read_tunnel_status(settings_);
  EXPECT_EQ(stopped.state, "disconnected");
  // The node id comes from the stored assignment and not from a live connection, so it is filled
  // in even while the tunnel is stopped.
  EXPECT_EQ(stopped.connectedNodeId, "node-7");
  EXPECT_EQ(sc_.last_args("query"), (std::vector<std::string>{"query", "WireGuardTunnel$VelmoraTunnel"}));
}

TEST_F(StoredAssignmentTest, WriteFailuresCarryTheirContexts) {
  // The shared folder's place is taken by a file.
  std::filesystem::create_directories(env_.data_dir().parent_path());
  testing::write_file(env_.data_dir(), "not a folder");
  Status folder = store_vpn_assignment(kStored, key_file());
  ASSERT_FALSE(folder.ok());
  // message() holds the outermost context alone. The deeper causes follow it, joined by colons, in
  // full().
  EXPECT_EQ(folder.error().message(), "create Pelgrun data directory");
  std::filesystem::remove(env_.data_dir());
  // A directory under the assignment file's own name lets the folder step succeed, so the failure
  // moves on to the write and its different context.
  std::filesystem::create_directories(env_.data_dir() / "pelgrun-assignment.dpapi");
  Status write = store_vpn_assignment(kStored, key_file());
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "write Pelgrun assignment");
}

TEST_F(StoredAssignmentTest, RefusedProtectionIsNamed) {
  // No account key can be made: the key's folder is a file.
  std::filesystem::create_directories(key_file().parent_path().parent_path());
  testing::write_file(key_file().parent_path(), "x");
  Status refused = store_vpn_assignment(kStored, key_file());
  ASSERT_FALSE(refused.ok());
  // The key store's own reason may follow below these two steps.
  EXPECT_EQ(refused.error().full().rfind("encrypt Pelgrun assignment: Windows DPAPI failed to protect the desktop signing key", 0), 0u)
      << refused.error().full();
  // Protection comes before the write, so a refusal leaves no file behind, neither an empty nor a
  // plain one.
  EXPECT_FALSE(std::filesystem::exists(env_.data_dir() / "pelgrun-assignment.dpapi"));
}

// A velmora-sc whose "query" answers RUNNING only once the test opens the gate, counting its runs.
class GatedQueryTest : public TunnelFixture {
 protected:
  // Installs the script before a test body runs. Each query counts itself under the lock and then
  // waits for the gate; the wait releases the mutex, so further queries, open_gate and queries()
  // can still get in.
  GatedQueryTest() {
    processes_.on_run(settings_.sc.program, [this](const ProcessRequest&) {
      std::unique_lock lock(mutex_);
      ++queries_;
      // Wakes a test thread sleeping in more_queries_than, which waits on the same condition
      // variable.
      changed_.notify_all();
      // The predicate is checked before sleeping, so with the gate already open the query passes
      // straight through.
      changed_.wait(lock, [this] { return open_; });
      // exits_with builds a handler, and the trailing call with an empty request runs it to get
      // the result returned here.
      return testing::RecordingProcessRunner::exits_with(0, "        STATE              : 4  RUNNING\n")({});
    });
  }
  // Nothing closes the gate again, so once it is open all later queries in the test finish at
  // once.
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // Waits (real time, bounded) for more than `count` queries; false when none more came.
  bool more_queries_than(int count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so a count that was passed before the call answers
    // true without sleeping.
    return changed_.wait_for(lock, within, [&] { return queries_ > count; });
  }

  // Guards queries_ and open_, which the test thread and the querying threads both touch.
  std::mutex mutex_;
  // Carries two signals, a query began and the gate opened. Each waiter therefore rechecks its own
  // predicate, and senders use notify_all so that the right one wakes.
  std::condition_variable changed_;
  int queries_ = 0;
  bool open_ = false;
};

TEST_F(GatedQueryTest, RequestsWhileAQueryRunsWaitForItsAnswer) {
  TunnelStateCache states;
  std::atomic<int> entered{0};
  std::vector<std::thread> readers;
  // Other is a value the script doesn't produce, so an answer left unset fails the last check. The
  // vector has its full size before the threads start, and each writes its own element, so no lock
  // is needed.
  std::vector<TunnelServiceState> answers(16, TunnelServiceState::Other);
  for (size_t i = 0; i < answers.size(); ++i)
    readers.emplace_back([&, i] {
      // Raised before get, which blocks while the gate is shut, so it counts readers about to ask
      // and not readers that were answered.
      ++entered;
      answers[i] = states.get(settings_);
    });
  // From here on one query is known to be running and held at the gate.
  ASSERT_TRUE(more_queries_than(0, std::chrono::seconds(10)));
  while (entered < static_cast<int>(answers.size())) std::this_thread::yield();
  // Readers that started their own query would show up here.
  EXPECT_FALSE(more_queries_than(1, std::chrono::milliseconds(200)));
  // The gate is still shut, so a fresh() that waited for the query would hang the test here.
  EXPECT_EQ(states.fresh(), std::nullopt) << "the reading thread's look never waits for the query";
  open_gate();
  // The joins must come before answers is read, since they order the readers' writes before the
  // checks.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(queries(), 1);
  for (TunnelServiceState answer : answers) EXPECT_EQ(answer, TunnelServiceState::Running);
}

TEST_F(GatedQueryTest, OneQueryAnswersForASecondAndInvalidateAsksAgain) {
  open_gate();
  TunnelStateCache states;
  EXPECT_EQ(states.fresh(), std::nullopt);
  // The clock stands still during these fifty calls. Together with the one at 999 ms they must
  // cost a single query.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(states.get(settings_), TunnelServiceState::Running);
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(states.fresh(), TunnelServiceState::Running);
  EXPECT_EQ(states.get(settings_), TunnelServiceState::Running);
  EXPECT_EQ(queries(), 1);
  // Brings the age to exactly 1000 ms, which already counts as stale: an answer is good only while
  // it is younger than a second.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(states.fresh(), std::nullopt);
  EXPECT_EQ(states.get(settings_), TunnelServiceState::Running);
  EXPECT_EQ(queries(), 2) << "a second old answer is asked again";
  // The last answer is now five seconds in the future, an age of -5000 ms. A test for "less than a
  // second old" alone would take it as fresh.
  clock_.advance(std::chrono::seconds(-5));
  EXPECT_EQ(states.fresh(), std::nullopt);
  EXPECT_EQ(states.get(settings_), TunnelServiceState::Running);
  EXPECT_EQ(queries(), 3) << "a clock set back reads as stale";
  // The clock has not moved since the third query, so only the invalidate can cause the fourth.
  states.invalidate();
  EXPECT_EQ(states.fresh(), std::nullopt);
  EXPECT_EQ(states.get(settings_), TunnelServiceState::Running);
  EXPECT_EQ(queries(), 4);
}

TEST_F(GatedQueryTest, InvalidateDuringAQueryStartsAFreshOneWithoutWaiting) {
  TunnelStateCache states;
  std::thread early([&] { (void)states.get(settings_); });
  ASSERT_TRUE(more_queries_than(0, std::chrono::seconds(10)));
  // The running query holds no lock: invalidate returns and the next reader queries afresh.
  states.invalidate();
  // The early query is still held at the gate, so a second run shows that this reader did not join
  // the one begun before the invalidate.
  std::thread late([&] { (void)states.get(settings_); });
  EXPECT_TRUE(more_queries_than(1, std::chrono::seconds(10)));
  open_gate();
  early.join();
  late.join();
  // Served from an answer already cached, since the clock has not moved: the count stays at the
  // two gated queries.
  EXPECT_EQ(states.get(settings_), TunnelServiceState::Running);
  EXPECT_EQ(queries(), 2);
}

}  // namespace
}  // namespace velmora::tunnel
