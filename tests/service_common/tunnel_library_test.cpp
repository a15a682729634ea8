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

#include <atomic>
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

TEST(TunnelLibrary, OpensTheConfigurationWithTheKeyFileResolvedAtLoad) {
  testing::ServiceEnv env;
  // A script key makes the parse refuse the text, so nothing past the unprotect step is ever tried.
  std::filesystem::path config = env.root() / "VelmoraKey.conf.dpapi";
  testing::write_file(config, *platform::protect_data("[Interface]\nPostUp = touch x\n", env.env_key_file()));

  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  const std::filesystem::path elsewhere = env.root() / "elsewhere";
  {
    testing::ScopedEnv home("HOME", elsewhere.c_str());
    testing::ScopedEnv config_home("XDG_CONFIG_HOME", (elsewhere / ".config").c_str());
    ::testing::internal::CaptureStderr();
    Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().full(), "tunnel ended with an error");
    EXPECT_NE(said.find("parse tunnel configuration: configuration holds script key PostUp"), std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
  ::dlclose(loaded);
}

TEST(TunnelLibrary, AMissingToolIsNamedBeforeAnythingChanges) {
  testing::ServiceEnv env;
  std::filesystem::path config = env.root() / "VelmoraMiss.conf.dpapi";
  testing::write_file(config, *platform::protect_data("[Interface]\nAddress = 10.77.0.2/32\n", env.env_key_file()));
  // Stand-ins that change nothing; this `ip` refuses "link add", as without the kernel's WireGuard.
  const std::string ip = "#!/bin/sh\n[ \"$2\" = add ] && exit 1\nexit 0\n";
  const std::string ok = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> tools;
    std::string said;
  };
  const Case cases[] = {
      {{}, "tunnel: required tool not found: ip"},
      {{{"ip", ip}}, "tunnel: required tool not found: wg"},
      {{{"ip", ip}, {"wg", ok}}, "tunnel: start wireguard-go: required tool not found: wireguard-go"},
  };
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  for (const Case& c : cases) {
    testing::TempDir bin;
    for (const auto& [name, script] : c.tools) {
      testing::write_file(bin / name, script);
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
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
    if (only_with.empty() || line.find(only_with) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(TunnelLibrary, DnsGoesToTheResolverManagerAndTableDecidesTheRoutes) {
  testing::ServiceEnv env;
  // "lo" always exists, so the tunnel holds until it is told to stop; every tool is a stand-in.
  const std::filesystem::path config = env.root() / "lo.conf.dpapi";
  testing::NotifySocket notify(env.root() / "notify");
  ASSERT_TRUE(notify.bound());
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();

  using Calls = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string interface_keys;
    std::string allowed;
    std::vector<std::string> managers;  // stand-ins installed besides ip and wg
    Calls resolvectl;                   // at connect, then at teardown
    Calls resolvconf;
    std::string resolvconf_input;
    Calls routes;                       // "ip ... route/rule" calls at connect
    bool says_not_applied = false;
  };
  const Case cases[] = {
      {"servers and domains, resolvectl",
       "DNS = 10.64.0.1, fd00::53, corp.example, lab.example\n",
       "10.64.0.0/16",
       {"resolvectl", "resolvconf"},
       {"dns lo 10.64.0.1 fd00::53", "domain lo corp.example lab.example", "revert lo"},
       {},
       "",
       {"-4 route add 10.64.0.0/16 dev lo"}},
      {"default route, resolvectl",
       "DNS = 10.64.0.1\n",
       "0.0.0.0/0",
       {"resolvectl"},
       {"dns lo 10.64.0.1", "domain lo ~.", "revert lo"},
       {},
       "",
       {"-4 route add 0.0.0.0/0 dev lo table 51820", "-4 rule add not fwmark 51820 table 51820",
        "-4 rule add table main suppress_prefixlength 0", "-4 rule del table main suppress_prefixlength 0",
        "-4 rule del not fwmark 51820 table 51820"}},
      {"servers and domains, resolvconf",
       "DNS = 10.64.0.1, corp.example, lab.example\n",
       "10.64.0.0/16",
       {"resolvconf"},
       {},
       {"-a lo", "-d lo"},
       "nameserver 10.64.0.1\nsearch corp.example lab.example\n",
       {"-4 route add 10.64.0.0/16 dev lo"}},
      {"default route, resolvconf",
       "DNS = fd00::53\n",
       "::/0",
       {"resolvconf"},
       {},
       {"-x -a lo", "-d lo"},
       "nameserver fd00::53\n",
       {"-6 route add ::/0 dev lo table 51820", "-6 rule add not fwmark 51820 table 51820",
        "-6 rule add table main suppress_prefixlength 0", "-6 rule del table main suppress_prefixlength 0",
        "-6 rule del not fwmark 51820 table 51820"}},
      {"no manager", "DNS = 10.64.0.1\n", "10.64.0.0/16", {}, {}, {}, "", {"-4 route add 10.64.0.0/16 dev lo"}, true},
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
       {"-4 route add 0.0.0.0/0 dev lo table 1234", "-6 route add ::/0 dev lo table 1234",
        "-4 route add 10.1.0.0/16 dev lo table 1234"}},
      {"Table = auto",
       "Table = auto\n",
       "10.1.0.0/16",
       {"resolvectl"},
       {},
       {},
       "",
       {"-4 route add 10.1.0.0/16 dev lo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(config, *platform::protect_data("[Interface]\nAddress = 10.77.0.2/32\n" + c.interface_keys +
                                                             "[Peer]\nPublicKey = x\nAllowedIPs = " + c.allowed + "\n",
                                                         env.env_key_file()));
    testing::FakePrograms fakes;
    for (const char* tool : {"ip", "wg"}) fakes.install(tool);
    for (const std::string& tool : c.managers) fakes.install(tool);
    fakes.record_input("resolvconf");
    // Only the stand-ins: a manager this machine has must never see the test's settings.
    testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());

    std::atomic<bool> ended = false;
    Status ran;
    std::string said;
    std::thread tunnel([&] {
      ::testing::internal::CaptureStderr();
      ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
      said = ::testing::internal::GetCapturedStderr();
      ended = true;
    });
    // READY=1 once everything is in place; then the stop signal, as the service manager sends it.
    bool ready = notify.wait_ready([&] { return ended.load(); });
    Calls dns_at_connect = call_lines(fakes, "resolvectl");
    if (ready) ::pthread_kill(tunnel.native_handle(), SIGTERM);
    tunnel.join();
    ASSERT_TRUE(ready) << said;
    EXPECT_TRUE(ran.ok()) << said;
    for (const std::string& call : dns_at_connect) EXPECT_NE(call, "revert lo") << "undone only at teardown";

    EXPECT_EQ(call_lines(fakes, "resolvectl"), c.resolvectl);
    EXPECT_EQ(call_lines(fakes, "resolvconf"), c.resolvconf);
    EXPECT_EQ(fakes.input("resolvconf"), c.resolvconf_input);
    Calls routes = call_lines(fakes, "ip", " route ");
    for (const std::string& rule : call_lines(fakes, "ip", " rule ")) routes.push_back(rule);
    // Rules were added and deleted in the order above; routes go with the interface.
    Calls expected_routes;
    for (const std::string& line : c.routes)
      if (line.find(" route ") != std::string::npos) expected_routes.push_back(line);
    for (const std::string& line : c.routes)
      if (line.find(" rule ") != std::string::npos) expected_routes.push_back(line);
    EXPECT_EQ(routes, expected_routes);
    EXPECT_EQ(said.find("DNS not applied: neither resolvectl nor resolvconf was found") != std::string::npos,
              c.says_not_applied)
        << said;
  }
  ::dlclose(loaded);
}

// A configuration protected with the environment's key, as a service would have written it.
std::filesystem::path protected_config(const testing::ServiceEnv& env, const std::string& file, const std::string& text) {
  std::filesystem::path config = env.root() / file;
  testing::write_file(config, *platform::protect_data(text, env.env_key_file()));
  return config;
}

TEST(TunnelLibrary, WhatTheLibrarySaysReachesTheRolesLogAsItHappens) {
  testing::ServiceEnv env;
  const std::filesystem::path config = protected_config(
      env, "lo.conf.dpapi", "[Interface]\nAddress = 10.77.0.2/32\nDNS = 10.64.0.1\n[Peer]\nPublicKey = x\nAllowedIPs = 10.64.0.0/16\n");
  testing::NotifySocket notify(env.root() / "notify");
  ASSERT_TRUE(notify.bound());
  void* loaded = ::dlopen(VELMORA_WGTUNNEL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << ::dlerror();
  // Neither resolver manager: the library says so while it connects.
  testing::FakePrograms fakes;
  for (const char* tool : {"ip", "wg"}) fakes.install(tool);
  testing::ScopedEnv path("PATH", fakes.bin_dir().c_str());

  std::mutex mutex;
  std::vector<std::string> logged;
  std::atomic<bool> ended = false;
  Status ran;
  std::string said;
  std::thread tunnel([&] {
    ::testing::internal::CaptureStderr();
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
  while (ready && !logged_while_up && !ended && std::chrono::steady_clock::now() < limit) {
    {
      std::lock_guard lock(mutex);
      logged_while_up = !logged.empty();
    }
    if (!logged_while_up) std::this_thread::yield();
  }
  if (ready) ::pthread_kill(tunnel.native_handle(), SIGTERM);
  tunnel.join();
  ASSERT_TRUE(ready) << said;
  EXPECT_TRUE(ran.ok()) << said;
  EXPECT_TRUE(logged_while_up);
  EXPECT_EQ(logged, std::vector<std::string>{"DNS not applied: neither resolvectl nor resolvconf was found"});
  EXPECT_EQ(said, "tunnel: DNS not applied: neither resolvectl nor resolvconf was found\n") << "standard error keeps it";
  ::dlclose(loaded);
}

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
  Status ran = run_tunnel_library(VELMORA_WGTUNNEL, config.string(), "tunnel ended with an error");
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran.ok());
  EXPECT_NE(said.find("tunnel: parse tunnel configuration: bad DNS entry at line 3"), std::string::npos) << said;
  for (const char* tool : {"ip", "wg", "resolvectl"}) EXPECT_TRUE(fakes.calls(tool).empty()) << tool;
  ::dlclose(loaded);
}

}  // namespace
}  // namespace velmora::service
