// One real tunnel: two network namespaces made here, joined by a veth pair; in each, the
// service's tunnel role brings a WireGuard interface up from a protected configuration, and a
// ping crosses it. Everything the test makes is deleted again.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process_runner.h"
#include "platform/data_protection.h"
#include "service_common/src/service_text.h"
#include "tests/support/network_namespace.h"
#include "tests/support/loopback_client.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process_wait.h"
#include "tests/support/service_env.h"
#include "tests/support/temp_dir.h"

// Runs the real service program in throwaway network namespaces and judges it from outside: by
// exit codes, its log, and what ip, wg and ping report. The fixture's tests write a protected
// configuration into the data folder, start the tunnel role on it, and then either wait for
// READY=1 on a notify socket or for the role to end by itself. The socket has to be bound before
// the role starts. Routing is compared as whole text taken before, during and after a run. The
// later tests do without the fixture and run the whole service, over its port in the last one.
extern char** environ;

namespace velmora::tunnel {
namespace {

// The first element is the program and the rest are its arguments, so the list must not be empty.
// The 20 seconds also bound a tunnel role that is run through here.
Result<ProcessOutput> run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  ProcessRequest request;
  request.program = args.front();
  request.args.assign(args.begin() + 1, args.end());
  request.stdin_bytes = std::move(input);
  request.timeout = std::chrono::seconds(20);
  return system_process_runner().run(request);
}

// False covers both a command that could not be run and one that ended without success; a caller
// that must tell them apart uses run() itself.
bool succeeds(std::vector<std::string> args) {
  Result<ProcessOutput> out = run(std::move(args));
  return out.ok() && out->success();
}

// Namespaces made at the same moment by parallel tests can race on the shared mount of
// /run/netns; a second try settles it.
bool make_namespace(const std::string& name) {
  // The tries follow one another without a pause. What a false means is left to the caller: SetUp
  // skips on the first namespace and fails on the second.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (succeeds({"ip", "netns", "add", name})) return true;
  return false;
}

// Takes off the newline that wg prints, so a key can be put straight into a configuration line. A
// command that cannot be run gives an empty string, which the callers' length checks on the public
// keys catch.
std::string key_output(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  Result<ProcessOutput> out = run(std::move(args), std::move(input));
  return out.ok() ? std::string(service::trim_white_space(out->stdout_bytes)) : std::string();
}

// Holds the namespaces and the processes started in them. GoogleTest calls TearDown even when
// SetUp fails or skips, so what has been made so far is recorded as it is made.
class RealTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At most five digits, because Linux allows an interface name only 15 characters: process
    // 4194304 gives 94304 and the name vva94304, eight characters. The number keeps tests that run
    // side by side from using the same names.
    suffix_ = std::to_string(::getpid() % 100000);
    ns_a_ = "velmora-a-" + suffix_;
    ns_b_ = "velmora-b-" + suffix_;
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // Failing here means the machine does not allow namespaces, so the test is skipped. Once the
    // first one exists, failing to make the second is a real failure.
    if (!make_namespace(ns_a_)) GTEST_SKIP() << "network namespaces cannot be made here";
    // Set before the next assertion, which leaves SetUp on failure; TearDown then still deletes
    // this namespace.
    made_a_ = true;
    ASSERT_TRUE(make_namespace(ns_b_));
    made_b_ = true;
    // Both veth ends are created straight inside the test's namespaces.
    ASSERT_TRUE(succeeds({"ip", "link", "add", "vva" + suffix_, "netns", ns_a_, "type", "veth", "peer", "name",
                          "vvb" + suffix_, "netns", ns_b_}));
    // Both ends lie in one /24, so each reaches the other directly and the namespaces need no
    // further route between them.
    ASSERT_TRUE(in(ns_a_, {"ip", "address", "add", "192.168.241.1/24", "dev", "vva" + suffix_}));
    ASSERT_TRUE(in(ns_b_, {"ip", "address", "add", "192.168.241.2/24", "dev", "vvb" + suffix_}));
    // A new namespace starts with its loopback down, and a veth carries traffic only when both
    // ends are up.
    for (const auto& [ns, dev] : {std::pair{ns_a_, "vva" + suffix_}, std::pair{ns_b_, "vvb" + suffix_}}) {
      ASSERT_TRUE(in(ns, {"ip", "link", "set", "lo", "up"}));
      ASSERT_TRUE(in(ns, {"ip", "link", "set", dev, "up"}));
    }
  }

  // Processes go first: a namespace lives on without its name for as long as a process is still in
  // it, and the interfaces would live on with it.
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (made_a_) (void)succeeds({"ip", "netns", "del", ns_a_});
    if (made_b_) (void)succeeds({"ip", "netns", "del", ns_b_});
  }

  // The exit status is that of the inner command, as "ip netns exec" replaces itself with it.
  bool in(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    return succeeds(std::move(args));
  }

  // "ip netns exec" becomes the service program without forking, so the returned pid is the role's
  // own and stop() can signal and wait for it directly.
  pid_t start_tunnel_role(const std::string& ns, const std::filesystem::path& config) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns, VELMORA_PELGRUN_SERVICE, "--run-tunnel", config.string()};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The role gets the test's environment as it is at this moment, so settings it depends on have
    // to be made earlier. A failed spawn is reported in the return value, not in errno.
    EXPECT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ), 0);
    children_.push_back(pid);
    return pid;
  }

  // Ends the tunnel role as its service manager would, and gives its exit code.
  int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    // The wait has no limit of its own: a role that ignored SIGTERM would hold the test here.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(children_, pid);
    // Death by a signal gives -1, so a caller that expects 0 also proves that the role caught
    // SIGTERM and ended in an orderly way.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::ServiceEnv env_;
  std::string suffix_, ns_a_, ns_b_;
  bool made_a_ = false, made_b_ = false;
  // A pid has to leave this list once it has been waited for, because TearDown kills what is still
  // in it and the number may by then belong to another process.
  std::vector<pid_t> children_;
};

TEST_F(RealTunnelTest, TunnelRoleBringsUpAnInterfaceThatCarriesAPing) {
  std::string key_a = key_output({"wg", "genkey"});
  std::string key_b = key_output({"wg", "genkey"});
  // "wg pubkey" reads the private key from its standard input; the newline that key_output took
  // off is put back.
  std::string pub_a = key_output({"wg", "pubkey"}, key_a + "\n");
  std::string pub_b = key_output({"wg", "pubkey"}, key_b + "\n");
  // A key is 32 bytes, which base64 writes as 11 groups of 4 characters: 44. An empty or cut-off
  // output stops the test here instead of at a puzzling tunnel error.
  ASSERT_EQ(pub_a.size(), 44u);
  ASSERT_EQ(pub_b.size(), 44u);
  // The configuration's file name decides the interface's name: vta123.conf.dpapi brings up
  // vta123.
  std::string if_a = "vta" + suffix_;
  std::string if_b = "vtb" + suffix_;
  std::string config_a = "[Interface]\nPrivateKey = " + key_a + "\nAddress = 10.100.0.2/32\nListenPort = 51830\n\n" +
                         "[Peer]\nPublicKey = " + pub_b + "\nAllowedIPs = 10.100.0.254/32\nEndpoint = 192.168.241.2:51831\n";
  // This side has no Endpoint. It learns where its peer is from the first valid packet, so the
  // traffic has to start on the other side, which is why the ping is sent from there.
  std::string config_b = "[Interface]\nPrivateKey = " + key_b + "\nAddress = 10.100.0.254/24\nListenPort = 51831\n\n" +
                         "[Peer]\nPublicKey = " + pub_a + "\nAllowedIPs = 10.100.0.2/32\n";
  std::filesystem::create_directories(env_.data_dir() / "tunnels");
  auto path_a = env_.data_dir() / "tunnels" / (if_a + ".conf.dpapi");
  auto path_b = env_.data_dir() / "tunnels" / (if_b + ".conf.dpapi");
  testing::write_file(path_a, *platform::protect_data(config_a, env_.env_key_file()));
  testing::write_file(path_b, *platform::protect_data(config_b, env_.env_key_file()));

  // Bound before either role starts, so that a report from a quick one finds its socket.
  testing::NotifySocket notify(env_.root() / "notify");
  ASSERT_TRUE(notify.bound());
  pid_t tunnel_b = start_tunnel_role(ns_b_, path_b);
  pid_t tunnel_a = start_tunnel_role(ns_a_, path_a);
  // Both report READY=1 once their interface, addresses and routes are in place, however busy the
  // machine is; the limit is only for a tunnel that never comes up.
  int looks = 0;
  // One round for each role, in whichever order they report. The count of looks runs on through
  // both rounds, so 600 is the limit for the two together.
  for (int ready = 0; ready < 2; ++ready)
    ASSERT_TRUE(notify.wait_ready([&] { return ++looks > 600; })) << testing::read_file(env_.data_dir() / "morvek-service.log");
  // Each ping waits at most a second; the first ones may go out before the handshake.
  bool crossed = false;
  // The address exists only on the far tunnel interface, and this namespace has no default route,
  // so an answer can only have come through the tunnel.
  for (int attempt = 0; attempt < 15 && !crossed; ++attempt)
    crossed = in(ns_a_, {"ping", "-c", "1", "-W", "1", "10.100.0.254"});
  EXPECT_TRUE(crossed) << testing::read_file(env_.data_dir() / "morvek-service.log");
  Result<ProcessOutput> shown = run({"ip", "netns", "exec", ns_b_, "wg", "show", if_b, "dump"});
  ASSERT_TRUE(shown.ok());
  EXPECT_NE(shown->stdout_bytes.find(pub_a), std::string::npos);
  // The far side was given no endpoint, so this address and port can only have been learned from
  // packets that crossed the veth pair from the near side's ListenPort.
  EXPECT_NE(shown->stdout_bytes.find("192.168.241.1:51830"), std::string::npos) << shown->stdout_bytes;

  EXPECT_EQ(stop(tunnel_a), 0);
  EXPECT_EQ(stop(tunnel_b), 0);
  EXPECT_FALSE(in(ns_a_, {"ip", "link", "show", "dev", if_a})) << "the interface is torn down";
  EXPECT_FALSE(in(ns_b_, {"ip", "link", "show", "dev", if_b}));
}

// Every routing table and rule of both families, as text; the veths' own link-local addresses,
// which come whenever their duplicate check ends, are left out.
std::string routing_state(const std::string& ns) {
  std::string state;
  for (std::vector<std::string> args : {std::vector<std::string>{"ip", "-4", "route", "show", "table", "all"},
                                        {"ip", "-6", "route", "show", "table", "all"},
                                        {"ip", "-4", "rule"},
                                        {"ip", "-6", "rule"}}) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns});
    Result<ProcessOutput> out = run(args);
    // A failed command leaves a visible mark instead of nothing, so it cannot pass for an empty
    // table.
    std::string text = out.ok() ? out->stdout_bytes : "failed\n";
    for (size_t at = 0; at < text.size();) {
      // The min takes care of a last line without a newline: in "a\nb" the second search finds
      // nothing, end becomes 3 and "b" is still kept. Each kept line is given its newline again.
      size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line = std::string_view(text).substr(at, end - at);
      if (!line.starts_with("local fe80::")) state += std::string(line) + "\n";
      at = end + 1;
    }
  }
  return state;
}

// Runs the role once per list of allowed addresses and checks the routes while it is up and after
// it has stopped.
TEST_F(RealTunnelTest, RoutesOfAnyAllowedIpsLeaveTheMachinesRoutesAsTheyWere) {
  // An uplink with its own network and default routes of both families.
  std::string uplink = "vup" + suffix_;
  ASSERT_TRUE(in(ns_a_, {"ip", "link", "add", uplink, "type", "veth", "peer", "name", uplink + "p"}));
  // The far end stays in the same namespace and is only there to give the uplink a carrier;
  // without one, its routes would be shown as linkdown.
  ASSERT_TRUE(in(ns_a_, {"ip", "link", "set", uplink + "p", "up"}));
  ASSERT_TRUE(in(ns_a_, {"ip", "link", "set", uplink, "up"}));
  ASSERT_TRUE(in(ns_a_, {"ip", "address", "add", "10.9.0.1/24", "dev", uplink}));
  // With nodad the address skips the duplicate check and is ready at once, so it does not change
  // state while the routes are being recorded.
  ASSERT_TRUE(in(ns_a_, {"ip", "-6", "address", "add", "fd00:9::1/64", "dev", uplink, "nodad"}));
  // Nobody answers at the gateway's address. It only has to lie in the uplink's network for the
  // route to be accepted.
  ASSERT_TRUE(in(ns_a_, {"ip", "route", "add", "default", "via", "10.9.0.254", "dev", uplink}));
  ASSERT_TRUE(in(ns_a_, {"ip", "-6", "route", "add", "default", "via", "fd00:9::fe", "dev", uplink}));
  const std::string before = routing_state(ns_a_);
  std::filesystem::create_directories(env_.data_dir());
  std::string key = key_output({"wg", "genkey"});
  // Only the public half is kept. No peer answers in this test, as the routes do not depend on a
  // handshake.
  std::string peer = key_output({"wg", "pubkey"}, key_output({"wg", "genkey"}) + "\n");
  ASSERT_EQ(peer.size(), 44u);
  const std::string if_name = "vtr" + suffix_;
  testing::NotifySocket notify(env_.root() / "notify");
  ASSERT_TRUE(notify.bound());

  struct Case {
    const char* allowed;
    const char* table;  // the Table line, if any
  };
  const Case cases[] = {{"0.0.0.0/00, ::0/0", ""},
                        {"10.9.0.0/24", ""},
                        {"0.0.0.0/0, ::/0, 10.9.0.0/24, 10.200.0.0/16, fd00:9::/64", ""},
                        {"0.0.0.0/0, ::/0, 10.200.0.0/16", "Table = off\n"}};
  for (const auto& [allowed, table] : cases) {
    // The cases share one file and one interface name, so each needs the case before it to have
    // been torn down completely.
    auto path = env_.data_dir() / (if_name + ".conf.dpapi");
    testing::write_file(path, *platform::protect_data("[Interface]\nPrivateKey = " + key + "\nAddress = 10.100.0.2/32\n" +
                                                           table + "\n" +
                                                           "[Peer]\nPublicKey = " + peer + "\nAllowedIPs = " + allowed + "\n",
                                                       env_.env_key_file()));
    pid_t tunnel = testing::spawn_in_namespace(ns_a_, VELMORA_PELGRUN_SERVICE, {"--run-tunnel", path.string()});
    ASSERT_GT(tunnel, 0);
    children_.push_back(tunnel);
    // READY=1 once every route is in place; the role's end stops the wait too.
    int looks = 0;
    bool ready = notify.wait_ready([&] {
      // With WNOHANG, waitpid gives 0 while the role runs and its pid once it has ended. In the
      // second case the role has been reaped, so its pid leaves the list before the wait is given
      // up.
      if (::waitpid(tunnel, nullptr, WNOHANG) != tunnel) return ++looks > 600;
      std::erase(children_, tunnel);
      return true;
    });
    ASSERT_TRUE(ready) << allowed << ": " << testing::read_file(env_.data_dir() / "morvek-service.log");
    std::string during = routing_state(ns_a_);
    EXPECT_NE(during.find("default via 10.9.0.254 dev " + uplink), std::string::npos) << allowed << "\n" << during;
    EXPECT_NE(during.find("10.9.0.0/24 dev " + uplink), std::string::npos) << allowed << "\n" << during;
    // For a route outside the main table, ip prints the table right after the device. The device
    // followed directly by a metric would therefore be a main-table route.
    EXPECT_EQ(during.find("default dev " + if_name + " metric"), std::string::npos) << "never in the main table";
    if (*table) {
      // Only the kernel's own routes for the interface's address: no route and no rule of ours.
      for (size_t at = 0; at < during.size();) {
        // A newline is found each time, since routing_state ends each line it keeps with one.
        size_t end = during.find('\n', at);
        std::string_view line = std::string_view(during).substr(at, end - at);
        if (line.find("dev " + if_name) != std::string_view::npos) {
          bool kernels = line.find("table local") != std::string_view::npos || line.find("proto kernel") != std::string_view::npos;
          EXPECT_TRUE(kernels) << table << line;
        }
        at = end + 1;
      }
      // The rules that steer default routes into a table of their own match on a firewall mark, so
      // no mark at all means that none were added.
      EXPECT_EQ(during.find("fwmark"), std::string::npos) << table << during;
    }
    EXPECT_EQ(stop(tunnel), 0) << allowed;
    // Covers the rules as well as the routes, so a leftover of either kind shows up here and not
    // as a confusing failure in the next case.
    EXPECT_EQ(routing_state(ns_a_), before) << allowed;
  }
}

// Kills a role so that its rules stay behind, then starts it again beside foreign rules and checks
// which ones go.
TEST_F(RealTunnelTest, AKilledTunnelsRulesGoAtTheNextStartAndForeignOnesStay) {
  // Rules of the same shapes that are not the tunnel's: one takes the first table and mark.
  ASSERT_TRUE(in(ns_a_, {"ip", "-4", "rule", "add", "not", "fwmark", "51820", "table", "51820"}));
  ASSERT_TRUE(in(ns_a_, {"ip", "-6", "rule", "add", "table", "main", "suppress_prefixlength", "0"}));
  const std::string before = routing_state(ns_a_);
  std::filesystem::create_directories(env_.data_dir());
  std::string key = key_output({"wg", "genkey"});
  std::string peer = key_output({"wg", "pubkey"}, key_output({"wg", "genkey"}) + "\n");
  ASSERT_EQ(peer.size(), 44u);
  const std::string if_name = "vtk" + suffix_;
  auto path = env_.data_dir() / (if_name + ".conf.dpapi");
  testing::write_file(path, *platform::protect_data("[Interface]\nPrivateKey = " + key + "\nAddress = 10.100.0.2/32\n\n" +
                                                         "[Peer]\nPublicKey = " + peer + "\nAllowedIPs = 0.0.0.0/0, ::/0\n",
                                                     env_.env_key_file()));
  testing::NotifySocket notify(env_.root() / "notify");
  ASSERT_TRUE(notify.bound());
  // Both runs use the same file and so the same interface name, which makes the second run meet
  // what the first one left.
  auto start = [&] {
    pid_t tunnel = testing::spawn_in_namespace(ns_a_, VELMORA_PELGRUN_SERVICE, {"--run-tunnel", path.string()});
    EXPECT_GT(tunnel, 0);
    children_.push_back(tunnel);
    int looks = 0;
    bool ready = notify.wait_ready([&] { return ::waitpid(tunnel, nullptr, WNOHANG) == tunnel || ++looks > 600; });
    EXPECT_TRUE(ready) << testing::read_file(env_.data_dir() / "morvek-service.log");
    return tunnel;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  pid_t killed = start();
  const std::string up = routing_state(ns_a_);
  // 51820 is 0xca6c, so the next free number is 51821, or 0xca6d. Two matches are one for IPv4 and
  // one for IPv6. The "proto 171" at the end tells the tunnel's rules from the foreign ones, which
  // were added without it.
  EXPECT_EQ(count(up, "not from all fwmark 0xca6d lookup 51821 proto 171"), 2u) << "51820 is taken\n" << up;
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  std::erase(children_, killed);
  // The rest proves something only if the leftovers are really there, so a difference ends the
  // test.
  ASSERT_EQ(routing_state(ns_a_), up) << "a killed run tears nothing down";

  pid_t second = start();
  const std::string again = routing_state(ns_a_);
  EXPECT_EQ(count(again, "lookup main suppress_prefixlength 0 proto 171"), 2u) << "one per family\n" << again;
  // Still two, and still 51821: the old rules were replaced. Had they stayed, there would be four
  // matches, or the new run would have moved on to another number.
  EXPECT_EQ(count(again, "lookup 51821 proto 171"), 2u) << again;
  EXPECT_EQ(stop(second), 0);
  EXPECT_EQ(routing_state(ns_a_), before) << "only the foreign rules are left";
  EXPECT_FALSE(in(ns_a_, {"ip", "link", "show", "dev", if_name}));
}

// PostUp is a key under which wg-quick runs a shell command. The role must refuse the whole
// configuration, so neither the file that the command would create nor the interface may exist
// afterwards.
TEST_F(RealTunnelTest, ConfigurationWithAScriptKeyNeverBringsAnInterfaceUp) {
  std::string key = key_output({"wg", "genkey"});
  std::string if_a = "vta" + suffix_;
  auto path = env_.data_dir() / (if_a + ".conf.dpapi");
  std::filesystem::create_directories(env_.data_dir());
  testing::write_file(path, *platform::protect_data("[Interface]\nPrivateKey = " + key +
                                                     "\nPostUp = touch " + (env_.root() / "ran").string() + "\n",
                                                     env_.env_key_file()));
  pid_t tunnel = start_tunnel_role(ns_a_, path);
  // The role ends by itself here, so it is waited for without a signal.
  int status = 0;
  ::waitpid(tunnel, &status, 0);
  std::erase(children_, tunnel);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(std::filesystem::exists(env_.root() / "ran"));
  EXPECT_FALSE(in(ns_a_, {"ip", "link", "show", "dev", if_a}));
  EXPECT_NE(testing::read_file(env_.data_dir() / "morvek-service.log").find("ERROR tunnel: Morvek tunnel exited with an error."),
            std::string::npos);
}

TEST_F(RealTunnelTest, KeyThatWgRefusesIsNeverQuotedAndTheInterfaceIsRemoved) {
  std::string if_a = "vta" + suffix_;
  auto path = env_.data_dir() / (if_a + ".conf.dpapi");
  std::filesystem::create_directories(env_.data_dir());
  // Far from the 44 characters of a key, so wg refuses it, yet distinctive enough to be searched
  // for in the output and the log.
  const std::string secret = "NotAKeyButSecret0123456789";
  testing::write_file(path, *platform::protect_data("[Interface]\nPrivateKey = " + secret + "\n", env_.env_key_file()));
  // Run to its end through run(), which keeps the standard error that start_tunnel_role does not
  // collect.
  Result<ProcessOutput> ran = run({"ip", "netns", "exec", ns_a_, VELMORA_PELGRUN_SERVICE, "--run-tunnel", path.string()});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->exit_code, 1);
  // wg can only configure an interface that exists, so this message shows that the role had
  // already made one. That gives the last check its meaning: it was removed again.
  EXPECT_NE(ran->stderr_bytes.find("wg setconf failed with exit code"), std::string::npos) << ran->stderr_bytes;
  EXPECT_EQ(ran->stderr_bytes.find(secret), std::string::npos);
  EXPECT_EQ(testing::read_file(env_.data_dir() / "morvek-service.log").find(secret), std::string::npos);
  EXPECT_FALSE(in(ns_a_, {"ip", "link", "show", "dev", if_a}));
}

}  // namespace
// The real program with its fixed port already taken inside a namespace of the test's own.
TEST(PelgrunProgram, BindFailureIsLoggedAndEndsTheProgramWithAFailureStatus) {
  testing::ServiceEnv env;
  testing::ScopedEnv backend("VELMORA_SC_BACKEND", "supervised");
  testing::ScopedEnv scan("VELMORA_PRIVATE_SERVER_LAN_SCAN", "off");
  // No value means that the namespace could not be made; otherwise it is the program's exit code.
  std::optional<int> code = testing::run_service_with_port_taken("velmora-tbind", VELMORA_PELGRUN_SERVICE, 48739);
  if (!code) GTEST_SKIP() << "network namespaces need root";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(testing::read_file(env.data_dir() / "morvek-service.log").find("Address already in use"), std::string::npos);
}

// The real program started as a socket-activated unit: it serves on the socket it is handed, so the
// port stays systemd's across restarts, and binds nothing of its own (its port is taken here).
TEST(PelgrunProgram, ServesOnTheSocketTheServiceManagerHandsOver) {
  testing::ServiceEnv env;
  testing::ScopedEnv backend("VELMORA_SC_BACKEND", "supervised");
  // The token file and the header name let the helper send a request that the service accepts.
  std::optional<testing::HandedOverRun> run = testing::run_service_with_handed_over_listener(
      "velmora-tfd", VELMORA_PELGRUN_SERVICE, 48739, env.data_dir() / "pelgrun-token", "x-velmora-pelgrun-token");
  if (!run) GTEST_SKIP() << "network namespaces need root";
  const std::string log = testing::read_file(env.data_dir() / "morvek-service.log");
  EXPECT_TRUE(run->served) << run->status.bytes << log;
  EXPECT_EQ(run->exit_code, 0) << log;
}


// The real service under velmora-sc's supervisor, on a machine (a namespace of the test's own, a
// PATH of its own) without resolvectl and resolvconf: a connect whose configuration has DNS writes
// the servers into the resolver's file (one of the test's own) and the disconnect puts it back;
// where that file cannot be written either, the connect fails with a reply that says so, and the
// service log says why.
TEST(PelgrunProgram, DnsWithoutAResolverManagerGoesIntoTheResolverFileOrTheConnectFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testing::ServiceEnv env;
  std::string key = key_output({"wg", "genkey"});
  std::string peer = key_output({"wg", "pubkey"}, key_output({"wg", "genkey"}) + "\n");
  ASSERT_EQ(peer.size(), 44u);
  // Only the tools a tunnel needs; no resolver manager, whatever this machine has.
  testing::TempDir bin;
  // The tools are looked up while PATH is still the machine's own; it is narrowed to this folder
  // only after the loop.
  for (const char* tool : {"ip", "wg", "wireguard-go"}) {
    Result<std::string> found = find_program(tool);
    if (!found.ok()) GTEST_SKIP() << tool << " is not installed";
    std::filesystem::create_symlink(*found, bin / tool);
  }
  testing::ScopedEnv path("PATH", bin.path().c_str());
  testing::ScopedEnv backend("VELMORA_SC_BACKEND", "supervised");
  const std::filesystem::path resolv_conf = env.root() / "etc" / "resolv.conf";
  std::filesystem::create_directories(resolv_conf.parent_path());
  // Known contents, which the disconnect must bring back exactly.
  testing::write_file(resolv_conf, "nameserver 192.0.2.53\n");
  testing::ScopedEnv resolv_setting("VELMORA_RESOLV_CONF", resolv_conf.c_str());
  testing::NetworkNamespace ns("velmora-dns");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  // Started only after the settings above, because a process gets its environment when it is
  // started.
  pid_t service = testing::spawn_in_namespace(ns.name(), VELMORA_PELGRUN_SERVICE, {"--run-service"});
  ASSERT_GT(service, 0);
  // The request is sent from inside the namespace, whose loopback is separate from the machine's.
  // The test writes no token itself, so each request reads what the service has put in the file by
  // then.
  auto ask = [&](const std::string& method, const std::string& route, const std::string& body) {
    std::string token = testing::read_file(env.data_dir() / "pelgrun-token");
    return testing::in_namespace(ns.name(), [&] {
      return testing::send_raw_request(
          48739, testing::make_request(method, route, {"X-Velmora-Pelgrun-Token: " + token}, body));
    });
  };
  bool listening = testing::wait_while_running(service, [&] { return ask("GET", "/status", "").status == 200; });
  // The DNS line mixes the two kinds of entry: the address becomes a nameserver line and the name
  // a search line. No peer listens at the Endpoint, so the connect has to succeed without a
  // handshake.
  std::string config = "[Interface]\nPrivateKey = " + key + "\nAddress = 10.100.0.2/32\nDNS = 10.100.0.1, corp.example\n\n" +
                       "[Peer]\nPublicKey = " + peer + "\nAllowedIPs = 10.100.0.0/24\nEndpoint = 127.0.0.1:9\n";
  nlohmann::json connect = {{"assignment", {{"id", "a-1"}, {"nodeId", "node-7"}, {"peerId", "peer-3"}}},
                            {"configText", config}};
  // Replies and file contents are collected first and checked only after the service has ended, so
  // a failed assertion cannot leave it running.
  testing::RawReply connected, disconnected, refused, cleared;
  std::string while_connected, after_disconnect;
  bool up_after_refusal = true;
  if (listening) {
    connected = ask("POST", "/connect", connect.dump());
    while_connected = testing::read_file(resolv_conf);
    // The stop ends the tunnel role, and with it what it had to say; the answer comes after that.
    disconnected = ask("POST", "/disconnect", "{}");
    after_disconnect = testing::read_file(resolv_conf);
    // The whole folder goes, because the service runs as root and permission bits alone would not
    // stop it from writing the file.
    std::filesystem::remove_all(resolv_conf.parent_path());
    refused = ask("POST", "/connect", connect.dump());
    up_after_refusal = testing::run_ip({"-n", ns.name(), "link", "show", "dev", "VelmoraTunnel"});
    cleared = ask("POST", "/disconnect", "{}");
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  // Ends whatever the service started in the namespace and left behind.
  testing::kill_processes_in(ns.name());
  const std::string log = testing::read_file(env.data_dir() / "morvek-service.log");
  ASSERT_TRUE(listening) << log;
  EXPECT_EQ(connected.status, 200) << connected.bytes << log;
  EXPECT_NE(connected.body.find("\"state\":\"connected\""), std::string::npos) << connected.body;
  // The whole file is compared: the earlier nameserver must be replaced, not kept beside the new
  // one.
  EXPECT_EQ(while_connected, "nameserver 10.100.0.1\nsearch corp.example\n");
  EXPECT_EQ(disconnected.status, 200) << disconnected.bytes << log;
  EXPECT_EQ(after_disconnect, "nameserver 192.0.2.53\n");
  EXPECT_NE(log.find("] INFO tunnel: DNS written to " + resolv_conf.string() +
                     ": neither resolvectl nor resolvconf took it\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(refused.status, 500) << refused.bytes;
  EXPECT_EQ(refused.body,
            R"({"error":"Pelgrun could not set up DNS on this computer, so it did not connect.","success":false})");
  // The causes stand in the order in which the ways were tried: resolvectl, resolvconf, then the
  // file. The caller's reply has only the general sentence, while the log has this detail from
  // both the tunnel role and the connect.
  const std::string reason = "DNS could not be applied: resolvectl not found; resolvconf not found; write " +
                             resolv_conf.string() + ": open " + resolv_conf.parent_path().string() +
                             ": No such file or directory (os error 2)\n";
  EXPECT_NE(log.find("] INFO tunnel: " + reason), std::string::npos) << log;
  EXPECT_NE(log.find("] ERROR connect: Pelgrun could not set up DNS on this computer, so it did not connect.: " + reason),
            std::string::npos)
      << log;
  EXPECT_FALSE(up_after_refusal) << "the tunnel is taken down again";
  // A disconnect after a refused connect, with no tunnel left to end, still succeeds.
  EXPECT_EQ(cleared.status, 200) << cleared.bytes;
}

}  // namespace velmora::tunnel
