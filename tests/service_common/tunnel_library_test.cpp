// The tunnel library as the services load it: it opens the configuration with the account key
// file it resolved when it was loaded, whatever the environment says by the time it is called;
// with stand-in tools it shows the routes, rules and resolver settings it makes and undoes.
#include "service_common/src/tunnel_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/data_protection.h"
#include "tests/support/fake_programs.h"
#include "tests/support/notify_socket.h"
#include "tests/support/service_env.h"
#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

// The parse comes after the unprotect step, so the complaint about PostUp proves that the text was
// decrypted, and so that the right key file was used although HOME had changed by then.
TEST(TunnelLibrary, OpensTheConfigurationWithTheKeyFileResolvedAtLoad) {
  testing::ServiceEnv env;
  // A script key makes the parse refuse the text, so nothing past the unprotect step is ever tried.
  std::filesystem::path config = env.root() / "VelmoraKey.conf.dpapi";
  testing::write_file(config, *platform::protect_data("[Interface]\nPostUp = touch x\n", env.env_key_file()));

  // Loads the library while the environment still points at the test's key file. The loader counts
  // references, so the later load inside run_tunnel_library gets this same copy with the path it
  // has already resolved.
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  const std::filesystem::path elsewhere = env.root() / "elsewhere";
  {
    // From here to the end of the block, both places a key file could be looked up from point to a
    // folder that does not exist.
    testing::ScopedEnv home("HOME", elsewhere.c_str());
    testing::ScopedEnv config_home("XDG_CONFIG_HOME", (elsewhere / ".config").c_str());
    ::testing::internal::CaptureStderr();
    Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ran.ok());
    // The returned error holds only the general text; the cause is written to standard error,
    // which is why that is captured.
    EXPECT_EQ(ran.error().full(), "tunnel ended with an error");
    EXPECT_NE(said.find("parse tunnel configuration: configuration holds script key PostUp"), std::string::npos)
        << said;
    // A key lookup that followed the changed environment and created its folder would show up
    // here.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
  ::dlclose(loaded);
}

TEST(TunnelLibrary, AMissingToolIsNamedBeforeAnythingChanges) {
  testing::ServiceEnv env;
  std::filesystem::path config = env.root() / "VelmoraMiss.conf.dpapi";
  // A valid configuration, so the run gets past the parse and the missing tool is what stops it.
  testing::write_file(config, *platform::protect_data("[Interface]\nAddress = 10.77.0.2/32\n", env.env_key_file()));
  // Stand-ins that change nothing; this `ip` lists nothing and refuses "link add", as without the
  // kernel's WireGuard.
  const std::string ip = "#!/bin/sh\ncase \"$1$2\" in -N*|-j*) echo '[]';; esac\n[ \"$2\" = add ] && exit 1\nexit 0\n";
  // Succeeds at any call and prints nothing, which is enough for a tool whose mere presence is
  // tested.
  const std::string ok = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> tools;
    std::string said;
  };
  // Each case adds one tool, so the search gets one step further: without ip it stops there, with
  // ip it misses wg. With both, "ip link add" is refused because its second argument is "add", the
  // library turns to wireguard-go, and that is missing too.
  const Case cases[] = {
      {{}, "tunnel: required tool not found: ip"},
      {{{"ip", ip}}, "tunnel: required tool not found: wg"},
      {{{"ip", ip}, {"wg", ok}}, "tunnel: start wireguard-go: required tool not found: wireguard-go"},
  };
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  for (const Case& c : cases) {
    // A new folder for each case, so no tool from the case before can be found.
    testing::TempDir bin;
    for (const auto& [name, script] : c.tools) {
      testing::write_file(bin / name, script);
      // The scripts are started as programs, which needs the execute permission.
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    // PATH holds only this folder, so tools installed on the machine are not found. The scripts
    // still run because they name /bin/sh in full and use only what the shell has built in.
    testing::ScopedEnv path("PATH", bin.path().c_str());
    ::testing::internal::CaptureStderr();
    Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran.ok());
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  ::dlclose(loaded);
}

// The calls of a tool as lines of arguments.
std::vector<std::string> call_lines(const testing::FakePrograms& fakes, const std::string& tool,
                                    const std::string& only_with = {}) {
  std::vector<std::string> lines;
  for (const testing::FakeCall& call : fakes.calls(tool)) {
    std::string line;
    for (const std::string& arg : call.args) line += (line.empty() ? "" : " ") + arg;
    // The filter is a plain search within the joined line; callers put blanks around a word, as in
    // " rule ", to match it as a whole argument.
    if (only_with.empty() || line.find(only_with) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The stand-in `ip` lists these (empty lists unless given) for the read-back of links, rules and routes.
void answer_listings(testing::FakePrograms& fakes, const std::string& links = "[]", const std::string& rules4 = "[]",
                     const std::string& routes4 = "[]") {
  // The answers belong to these exact argument lists. With -N the tool prints numbers instead of
  // names, so tables and protocols can be compared as 254 or 171. IPv6 rules and routes are always
  // listed as empty.
  fakes.answer("ip", {"-j", "link", "show"}, 0, links);
  fakes.answer("ip", {"-N", "-j", "-4", "rule", "show"}, 0, rules4);
  fakes.answer("ip", {"-N", "-j", "-6", "rule", "show"}, 0, "[]");
  fakes.answer("ip", {"-N", "-j", "-4", "route", "show", "table", "all"}, 0, routes4);
  fakes.answer("ip", {"-N", "-j", "-6", "route", "show", "table", "all"}, 0, "[]");
}

// The calls that change something, without the listings.
std::vector<std::string> changes(const testing::FakePrograms& fakes, const std::string& only_with) {
  // The listings are the calls with -j, and nothing that changes the machine uses it, so dropping
  // those lines leaves adds and deletes in the order they were made.
  std::vector<std::string> lines;
  for (std::string& line : call_lines(fakes, "ip", only_with))
    if (line.find("-j ") == std::string::npos) lines.push_back(std::move(line));
  return lines;
}

// Each case writes a configuration, runs the tunnel on a second thread until it reports ready,
// stops it with a signal, and then compares the recorded tool calls with the expected ones.
TEST(TunnelLibrary, DnsGoesToTheResolverManagerAndTableDecidesTheRoutes) {
  testing::ServiceEnv env;
  // "lo" always exists, so the tunnel holds until it is told to stop; every tool is a stand-in.
  const std::filesystem::path config = env.root() / "lo.conf.dpapi";
  // The socket has to exist before the first tunnel starts, since READY=1 is sent to it.
  testing::NotifySocket notify(env.root() / "notify");
  ASSERT_TRUE(notify.bound());
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();

  using Calls = std::vector<std::string>;
  struct Case {
    std::string name;
    // Goes in front of "[Peer]" without a separator, so a value has to end with a line feed.
    std::string interface_keys;
    std::string allowed;
    std::vector<std::string> managers;  // stand-ins installed besides ip and wg
    // With a default route and no domains of its own, the link gets the domain "~.", which sends
    // the lookups of all names to it. Given domains are set instead, and revert undoes both at
    // teardown.
    Calls resolvectl;                   // at connect, then at teardown
    // The -x marks the servers as exclusive and is expected only with a default route; -d takes
    // the entry away again.
    Calls resolvconf;
    // What is fed to resolvconf on standard input: one nameserver line for each address, then one
    // search line if there are domains.
    std::string resolvconf_input;
    // A default route goes into table 51820 and not into the main one. The first rule sends all
    // packets without the mark there, so the tunnel's own marked packets do not loop back into it.
    // The second looks in the main table but ignores its default route, so more specific routes
    // there still win.
    Calls routes;                       // "ip ... route/rule" calls at connect
    // Left empty, the file has to keep its text and no message about writing it may appear.
    std::string resolv_conf = {};       // the resolver's file while connected
  };
  const Case cases[] = {
      {"servers and domains, resolvectl",
       "DNS = 10.64.0.1, fd00::53, corp.example, lab.example\n",
       "10.64.0.0/16",
       {"resolvectl", "resolvconf"},
       {"dns lo 10.64.0.1 fd00::53", "domain lo corp.example lab.example", "revert lo"},
       {},
       "",
       {"-4 route add 10.64.0.0/16 dev lo proto 171"}},
      {"default route, resolvectl",
       "DNS = 10.64.0.1\n",
       "0.0.0.0/0",
       {"resolvectl"},
       {"dns lo 10.64.0.1", "domain lo ~.", "revert lo"},
       {},
       "",
       {"-4 route add 0.0.0.0/0 dev lo table 51820 proto 171", "-4 rule add not fwmark 51820 table 51820 protocol 171",
        "-4 rule add table main suppress_prefixlength 0 protocol 171"}},
      {"servers and domains, resolvconf",
       "DNS = 10.64.0.1, corp.example, lab.example\n",
       "10.64.0.0/16",
       {"resolvconf"},
       {},
       {"-a lo", "-d lo"},
       "nameserver 10.64.0.1\nsearch corp.example lab.example\n",
       {"-4 route add 10.64.0.0/16 dev lo proto 171"}},
      {"default route, resolvconf",
       "DNS = fd00::53\n",
       "::/0",
       {"resolvconf"},
       {},
       {"-x -a lo", "-d lo"},
       "nameserver fd00::53\n",
       {"-6 route add ::/0 dev lo table 51820 proto 171", "-6 rule add not fwmark 51820 table 51820 protocol 171",
        "-6 rule add table main suppress_prefixlength 0 protocol 171"}},
      {"no manager",
       "DNS = 10.64.0.1, corp.example\n",
       "10.64.0.0/16",
       {},
       {},
       {},
       "",
       {"-4 route add 10.64.0.0/16 dev lo proto 171"},
       "nameserver 10.64.0.1\nsearch corp.example\n"},
      {"Table = off",
       "DNS = 10.64.0.1\nTable = off\n",
       "0.0.0.0/0, 10.1.0.0/16",
       {"resolvectl"},
       {"dns lo 10.64.0.1", "revert lo"},
       {},
       "",
       {}},
      {"Table = number",
       "Table = 1234\n",
       "0.0.0.0/0, ::/0, 10.1.0.0/16",
       {"resolvectl"},
       {},
       {},
       "",
       {"-4 route add 0.0.0.0/0 dev lo table 1234 proto 171", "-6 route add ::/0 dev lo table 1234 proto 171",
        "-4 route add 10.1.0.0/16 dev lo table 1234 proto 171"}},
      {"Table = auto",
       "Table = auto\n",
       "10.1.0.0/16",
       {"resolvectl"},
       {},
       {},
       "",
       {"-4 route add 10.1.0.0/16 dev lo proto 171"}},
  };
  // The resolver's file is one of the test's own.
  const std::filesystem::path resolv_conf = env.root() / "resolv.conf";
  // Set after the library was loaded and still followed, so unlike the key file this path is read
  // when the tunnel runs. Without it the run would touch the machine's own resolver file.
  testing::ScopedEnv resolv_setting("VELMORA_RESOLV_CONF", resolv_conf.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting text for each case; the checks below compare with exactly this line.
    testing::write_file(resolv_conf, "nameserver 192.0.2.53\n");
    // The file name supplies the interface name: lo.conf.dpapi gives the "lo" in the expected
    // calls.
    testing::write_file(config, *platform::protect_data("[Interface]\nAddress = 10.77.0.2/32\n" + c.interface_keys +
                                                             "[Peer]\nPublicKey = x\nAllowedIPs = " + c.allowed + "\n",
                                                         env.env_key_file()));
    testing::FakePrograms fakes;
    for (const char* tool : {"ip", "wg"}) fakes.install(tool);
    answer_listings(fakes);
    for (const std::string& tool : c.managers) fakes.install(tool);
    // Has to be asked for before the run, because the input is recorded while the tool is called.
    fakes.record_input("resolvconf");
    // Only the stand-ins: a manager this machine has must never see the test's settings.
    testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());

    // Lets the wait for READY=1 end early when the tunnel fails first. It is atomic because both
    // threads use it; the two plain variables below are read only after the join.
    std::atomic<bool> ended = false;
    Status ran;
    std::string said;
    // The call returns only when the tunnel ends, so it needs a thread of its own.
    std::thread tunnel([&] {
      ::testing::internal::CaptureStderr();
      ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
      said = ::testing::internal::GetCapturedStderr();
      ended = true;
    });
    // READY=1 once everything is in place; then the stop signal, as the service manager sends it.
    bool ready = notify.wait_ready([&] { return ended.load(); });
    // Taken while the tunnel is still up, so that calls made at connect can be told from those
    // made at teardown.
    Calls dns_at_connect = call_lines(fakes, "resolvectl");
    std::string resolv_conf_at_connect = testing::read_file(resolv_conf);
    // Sent to the tunnel's own thread and only once it is ready. By default SIGTERM ends the whole
    // process, so it must not arrive when no tunnel is there to take it.
    if (ready) ::pthread_kill(tunnel.native_handle(), SIGTERM);
    tunnel.join();
    // The fatal checks come after the join: returning from the test with the thread still joinable
    // would terminate the program.
    ASSERT_TRUE(ready) << said;
    EXPECT_TRUE(ran.ok()) << said;
    for (const std::string& call : dns_at_connect) EXPECT_NE(call, "revert lo") << "undone only at teardown";

    EXPECT_EQ(call_lines(fakes, "resolvectl"), c.resolvectl);
    EXPECT_EQ(call_lines(fakes, "resolvconf"), c.resolvconf);
    EXPECT_EQ(fakes.input("resolvconf"), c.resolvconf_input);
    // Routes are collected first and rules after them, so the order within each kind is checked
    // but not the order between the two.
    Calls routes = changes(fakes, " route ");
    for (const std::string& rule : changes(fakes, " rule ")) routes.push_back(rule);
    // Rules were added in the order above; what goes at teardown comes from the listings (none here).
    Calls expected_routes;
    // Sorts the expected calls the same way. For the IPv4 default route that is one route followed
    // by its two rules.
    for (const std::string& line : c.routes)
      if (line.find(" route ") != std::string::npos) expected_routes.push_back(line);
    for (const std::string& line : c.routes)
      if (line.find(" rule ") != std::string::npos) expected_routes.push_back(line);
    EXPECT_EQ(routes, expected_routes);
    EXPECT_EQ(resolv_conf_at_connect, c.resolv_conf.empty() ? "nameserver 192.0.2.53\n" : c.resolv_conf);
    EXPECT_EQ(testing::read_file(resolv_conf), "nameserver 192.0.2.53\n") << "put back at teardown";
    // The message has to appear exactly in the cases where the file itself was written.
    EXPECT_EQ(said.find("DNS written to") != std::string::npos, !c.resolv_conf.empty()) << said;
  }
  ::dlclose(loaded);
}

// A configuration protected with the environment's key, as a service would have written it.
std::filesystem::path protected_config(const testing::ServiceEnv& env, const std::string& file, const std::string& text) {
  // The part of the name before .conf.dpapi becomes the interface name, so callers choose the
  // interface through the file name.
  std::filesystem::path config = env.root() / file;
  testing::write_file(config, *platform::protect_data(text, env.env_key_file()));
  return config;
}

// With no resolver manager installed, the library writes the resolver's file and says so. That one
// line is followed on two ways: to the log callback, and to standard error.
TEST(TunnelLibrary, WhatTheLibrarySaysReachesTheRolesLogAsItHappens) {
  testing::ServiceEnv env;
  const std::filesystem::path config = protected_config(
      env, "lo.conf.dpapi", "[Interface]\nAddress = 10.77.0.2/32\nDNS = 10.64.0.1\n[Peer]\nPublicKey = x\nAllowedIPs = 10.64.0.0/16\n");
  testing::NotifySocket notify(env.root() / "notify");
  ASSERT_TRUE(notify.bound());
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  // Neither resolver manager: the library says where the servers went while it connects.
  testing::FakePrograms fakes;
  for (const char* tool : {"ip", "wg"}) fakes.install(tool);
  answer_listings(fakes);
  testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());
  const std::filesystem::path resolv_conf = env.root() / "resolv.conf";
  testing::ScopedEnv resolv_setting("VELMORA_RESOLV_CONF", resolv_conf.c_str());
  // The callback gets the line bare; standard error has it with "tunnel: " in front and a line
  // feed behind.
  const std::string line = "DNS written to " + resolv_conf.string() + ": neither resolvectl nor resolvconf took it";

  // The callback adds to the list while this thread polls it, so both take the lock.
  std::mutex mutex;
  std::vector<std::string> logged;
  std::atomic<bool> ended = false;
  Status ran;
  std::string said;
  std::thread tunnel([&] {
    ::testing::internal::CaptureStderr();
    // The view is copied into a string, because its text need not outlive the call.
    ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error", [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    });
    said = ::testing::internal::GetCapturedStderr();
    ended = true;
  });
  bool ready = notify.wait_ready([&] { return ended.load(); });
  // The line is passed on as it is written, not when the tunnel ends: wait for it while it runs
  // (the limit is only for a line that never comes).
  bool logged_while_up = false;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Also ends when the tunnel stops by itself, so a failed run does not use up the whole limit.
  while (ready && !logged_while_up && !ended && std::chrono::steady_clock::now() < limit) {
    {
      // The lock is held only for this look and released before the yield, so the callback can get
      // in between.
      std::lock_guard lock(mutex);
      logged_while_up = !logged.empty();
    }
    if (!logged_while_up) std::this_thread::yield();
  }
  // The signal follows the loop, so a line seen there was passed on before any teardown began.
  if (ready) ::pthread_kill(tunnel.native_handle(), SIGTERM);
  tunnel.join();
  ASSERT_TRUE(ready) << said;
  EXPECT_TRUE(ran.ok()) << said;
  EXPECT_TRUE(logged_while_up);
  // Exactly one line: neither the rest of the connect nor the teardown adds anything to the log.
  EXPECT_EQ(logged, std::vector<std::string>{line});
  EXPECT_EQ(said, "tunnel: " + line + "\n") << "standard error keeps it";
  ::dlclose(loaded);
}

// The tunnel run on its own thread until READY=1 (then stopped as the service manager stops it)
// or until it ends by itself; `at_ready` looks at the machine while it is up.
struct TunnelRun {
  // Stays false when the tunnel ends before READY=1, as it does after a failed connect.
  bool ready = false;
  // This and the text below are filled in by the tunnel's thread and are complete once the run is
  // returned.
  Status ran;
  std::string said;
};

TunnelRun run_tunnel_until_ready(const std::filesystem::path& config, testing::NotifySocket& notify,
                                 const std::function<void()>& at_ready = [] {}) {
  TunnelRun run;
  std::atomic<bool> ended = false;
  // The thread writes into the local result by reference, which holds because it is joined before
  // the function returns.
  std::thread tunnel([&] {
    ::testing::internal::CaptureStderr();
    run.ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
    run.said = ::testing::internal::GetCapturedStderr();
    ended = true;
  });
  run.ready = notify.wait_ready([&] { return ended.load(); });
  if (run.ready) {
    // Runs on the calling thread while the tunnel is up. It must not throw, since the thread would
    // then be destroyed without a join.
    at_ready();
    ::pthread_kill(tunnel.native_handle(), SIGTERM);
  }
  tunnel.join();
  return run;
}

// The ways are tried in a fixed order: resolvectl, resolvconf, then the resolver's file. The
// connect fails only when all three do, and its error then lists the reason for each.
TEST(TunnelLibrary, DnsTakesTheFirstWayThatWorksOrTheConnectFails) {
  testing::ServiceEnv env;
  const std::filesystem::path config = protected_config(
      env, "lo.conf.dpapi",
      "[Interface]\nAddress = 10.77.0.2/32\nDNS = 10.64.0.1\n[Peer]\nPublicKey = x\nAllowedIPs = 10.64.0.0/16\n");
  testing::NotifySocket notify(env.root() / "notify");
  ASSERT_TRUE(notify.bound());
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  // The file has a folder of its own, so a case can make the write fail by leaving the folder out,
  // which works for root as well.
  const std::filesystem::path resolv_conf = env.root() / "etc" / "resolv.conf";
  testing::ScopedEnv resolv_setting("VELMORA_RESOLV_CONF", resolv_conf.c_str());
  const std::string original = "nameserver 192.0.2.53\n";
  // The error names the folder and not the file, because opening the folder is the step that
  // fails.
  const std::string cannot_open = "open " + resolv_conf.parent_path().string() + ": No such file or directory (os error 2)";

  using Calls = std::vector<std::string>;
  struct Case {
    std::string name;
    // A manager named neither here nor in the next list is not installed at all and is reported as
    // not found.
    std::vector<std::string> managers;  // installed
    std::vector<std::string> failing;   // installed but refusing every call
    bool resolv_folder = true;          // the resolver's file can be written
    Calls resolvectl;
    Calls resolvconf;
    std::string resolv_conf_up;  // empty: the connect fails
    std::string failure;         // what it says then
  };
  // A manager that refuses is still told to undo: "revert lo" follows the failed dns call and "-d
  // lo" the failed -a. In the second case the file then receives the server as its only line.
  const Case cases[] = {
      {"resolvectl refuses, resolvconf takes it",
       {"resolvconf"}, {"resolvectl"}, true,
       {"dns lo 10.64.0.1", "revert lo"}, {"-a lo", "-d lo"}, original, ""},
      {"both refuse, the file takes it",
       {}, {"resolvectl", "resolvconf"}, true,
       {"dns lo 10.64.0.1", "revert lo"}, {"-a lo", "-d lo"}, "nameserver 10.64.0.1\n", ""},
      {"none is there and the file cannot be written",
       {}, {}, false, {}, {}, "",
       "tunnel: DNS could not be applied: resolvectl not found; resolvconf not found; write " + resolv_conf.string() +
           ": " + cannot_open + "\n"},
      {"both refuse and the file cannot be written",
       {}, {"resolvectl", "resolvconf"}, false,
       {"dns lo 10.64.0.1", "revert lo"}, {"-a lo", "-d lo"}, "",
       "tunnel: DNS could not be applied: set DNS servers: resolvectl dns failed: no resolved; set DNS: resolvconf -a "
       "failed with exit code 1; write " + resolv_conf.string() + ": " + cannot_open + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the folder, whatever the case before left there.
    std::filesystem::remove_all(resolv_conf.parent_path());
    if (c.resolv_folder) {
      std::filesystem::create_directories(resolv_conf.parent_path());
      testing::write_file(resolv_conf, original);
    }
    testing::FakePrograms fakes;
    for (const char* tool : {"ip", "wg"}) fakes.install(tool);
    // The link is listed as present this time, so the library has an interface to delete at the
    // start and after a failed connect.
    answer_listings(fakes, R"([{"ifname":"lo"}])");
    for (const std::string& tool : c.managers) fakes.install(tool);
    for (const std::string& tool : c.failing) fakes.install(tool);
    fakes.record_input("resolvconf");
    for (const std::string& tool : c.failing) {
      // Only the call that sets the servers is given a refusal. Its error output, "no resolved",
      // comes back in the expected failure text; resolvconf prints nothing, so there the exit code
      // is reported instead.
      if (tool == "resolvectl") fakes.answer(tool, {"dns", "lo", "10.64.0.1"}, 1, "", "no resolved");
      if (tool == "resolvconf") fakes.answer(tool, {"-a", "lo"}, 1);
    }
    testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());

    std::string resolv_conf_up;
    // Read while the tunnel is up, because the teardown puts the original back. It stays empty if
    // the tunnel never gets ready.
    TunnelRun run = run_tunnel_until_ready(config, notify, [&] { resolv_conf_up = testing::read_file(resolv_conf); });
    EXPECT_EQ(call_lines(fakes, "resolvectl"), c.resolvectl);
    EXPECT_EQ(call_lines(fakes, "resolvconf"), c.resolvconf);
    if (!c.resolv_conf_up.empty()) {
      ASSERT_TRUE(run.ready) << run.said;
      EXPECT_TRUE(run.ran.ok()) << run.said;
      EXPECT_EQ(resolv_conf_up, c.resolv_conf_up);
    } else {
      // Never READY: the tunnel is taken down again, the interface included.
      EXPECT_FALSE(run.ready);
      EXPECT_FALSE(run.ran.ok());
      EXPECT_NE(run.said.find(c.failure), std::string::npos) << run.said;
      // The filter leaves only the deletions of the link. The first clears away what an earlier
      // run may have left, the second belongs to the teardown.
      Calls removed = changes(fakes, "link del");
      EXPECT_EQ(removed, (Calls{"link del dev lo", "link del dev lo"})) << "at the start and after the failure";
    }
    if (c.resolv_folder) {
      // Holds for every case with a folder, whether the file was never touched or was replaced and
      // put back.
      EXPECT_EQ(testing::read_file(resolv_conf), original);
    }
    // A saved copy left behind would be taken by the next start for the trace of a killed run and
    // put back.
    EXPECT_FALSE(std::filesystem::exists(env.root() / "lo.state" / "resolv.conf.saved"));
  }
  ::dlclose(loaded);
}

// Sets up the traces of a run that never reached its teardown, then checks that the next start
// clears them away before it reports ready.
TEST(TunnelLibrary, WhatAKilledRunLeftIsTakenFromTheListingsAndPutBackAtStart) {
  testing::ServiceEnv env;
  const std::filesystem::path config =
      protected_config(env, "lo.conf.dpapi", "[Interface]\nAddress = 10.77.0.2/32\n[Peer]\nPublicKey = x\nAllowedIPs = 10.64.0.0/16\n");
  testing::NotifySocket notify(env.root() / "notify");
  ASSERT_TRUE(notify.bound());
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  // The killed run had replaced the resolver's file and kept the original in its state folder.
  const std::filesystem::path resolv_conf = env.root() / "resolv.conf";
  testing::ScopedEnv resolv_setting("VELMORA_RESOLV_CONF", resolv_conf.c_str());
  // The text the killed run had put in place; it must be gone once the new tunnel is up.
  testing::write_file(resolv_conf, "nameserver 10.64.0.1\n");
  std::filesystem::create_directories(env.root() / "lo.state");
  // The first line of the saved copy records the kind of file and its mode, and the rest is the
  // original text. The state folder is named after the interface.
  testing::write_file(env.root() / "lo.state" / "resolv.conf.saved", "file 0644\nnameserver 192.0.2.53\n");
  // Its rules are listed beside a foreign one of the same shape; its table has no route left.
  testing::FakePrograms fakes;
  for (const char* tool : {"ip", "wg"}) fakes.install(tool);
  // Protocol 171 is what marks a rule as the library's own. The rules at 32762 and 32763 have the
  // same shape but lack it, so they must stay; those at 32764 and 32765 carry it and go. The marks
  // are the table numbers in hexadecimal: 0xca6c is 51820 and 0xca6d is 51821.
  answer_listings(fakes, "[]",
                  R"([{"priority":0,"src":"all","table":"255"},)"
                  R"({"priority":32762,"not":null,"src":"all","fwmark":"0xca6c","table":"51820"},)"
                  R"({"priority":32763,"src":"all","table":"254","suppress_prefixlen":0},)"
                  R"({"priority":32764,"src":"all","table":"254","suppress_prefixlen":0,"protocol":"171"},)"
                  R"({"priority":32765,"not":null,"src":"all","fwmark":"0xca6d","table":"51821","protocol":"171"},)"
                  R"({"priority":32766,"src":"all","table":"254"}])",
                  R"([{"dst":"default","dev":"eth0","table":"51820","protocol":"4"}])");
  testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());

  std::vector<std::string> removed_at_start;
  std::string resolv_conf_up;
  // Both values are taken at READY=1, which separates what the start did from what the teardown
  // does later.
  TunnelRun run = run_tunnel_until_ready(config, notify, [&] {
    removed_at_start = changes(fakes, " rule del ");
    resolv_conf_up = testing::read_file(resolv_conf);
  });
  ASSERT_TRUE(run.ready) << run.said;
  EXPECT_TRUE(run.ran.ok()) << run.said;
  // The later priority is removed first. Each command repeats all the listed properties, so it
  // matches that one rule only, and the listed suppress_prefixlen becomes the command's
  // suppress_prefixlength.
  const std::vector<std::string> ours = {
      "-4 rule del priority 32765 not fwmark 0xca6d table 51821 protocol 171",
      "-4 rule del priority 32764 table 254 suppress_prefixlength 0 protocol 171"};
  EXPECT_EQ(removed_at_start, ours);
  // The configuration has no DNS key, so nothing rewrites the file and the restored text can be
  // seen while the tunnel is up.
  EXPECT_EQ(resolv_conf_up, "nameserver 192.0.2.53\n");
  EXPECT_NE(run.said.find("tunnel: put back " + resolv_conf.string() + " as an earlier run left it\n"), std::string::npos)
      << run.said;
  EXPECT_FALSE(std::filesystem::exists(env.root() / "lo.state" / "resolv.conf.saved"));
  // The stand-in lists the same rules at teardown, so the same two go again, and never a foreign one.
  std::vector<std::string> all = changes(fakes, " rule del ");
  // Two removals at the start and the same two at teardown, since the fixed listing still shows
  // the rules after they were deleted.
  EXPECT_EQ(all.size(), 4u);
  for (const std::string& line : all) EXPECT_NE(std::find(ours.begin(), ours.end(), line), ours.end()) << line;
  ::dlclose(loaded);
}

// The first DNS entry is valid and only the second is not, so the list has to be checked as a
// whole before any of it is applied.
TEST(TunnelLibrary, ABadDnsEntryIsRefusedBeforeAnythingChanges) {
  testing::ServiceEnv env;
  // An interface that does not exist: were the entry taken, the tunnel would end on its own.
  const std::filesystem::path config =
      protected_config(env, "VelmoraBad.conf.dpapi",
                       "[Interface]\nAddress = 10.77.0.2/32\nDNS = 10.64.0.1, -x\n[Peer]\nPublicKey = x\nAllowedIPs = 0.0.0.0/0\n");
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  testing::FakePrograms fakes;
  for (const char* tool : {"ip", "wg", "resolvectl"}) fakes.install(tool);
  testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());
  ::testing::internal::CaptureStderr();
  // Runs on the test's own thread without a stop signal, because a refused configuration makes the
  // call return by itself.
  Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran.ok());
  // The DNS key is on the third line of the text, after the section name and the address. An entry
  // with a leading dash would read as an option if it were handed to a resolver tool.
  EXPECT_NE(said.find("tunnel: parse tunnel configuration: bad DNS entry at line 3"), std::string::npos) << said;
  for (const char* tool : {"ip", "wg", "resolvectl"}) EXPECT_TRUE(fakes.calls(tool).empty()) << tool;
  ::dlclose(loaded);
}

}  // namespace
}  // namespace velmora::service
