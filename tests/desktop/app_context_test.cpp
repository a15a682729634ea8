// The application context: what it carries, the thread it is built on, the fatal ends of that build,
// and the pages' global scripts run in Node.js against a fake transport.
#include "desktop/src/app/app_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>

#include "desktop/src/app/global_api_scripts.h"
#include "tests/support/temp_dir.h"

// Builds the application context from the fixture asset table and checks the values it carries,
// the thread it is built on, and the scripts it hands to pages. Value tests go through built(),
// while the thread tests pass their own build function to run_on_context_thread or
// PendingAppContext. The fatal cases run in a child process because they end it. The page scripts
// are written to a temporary folder and run by run_node, where a driver script plays the native
// side.
extern char** environ;

namespace velmora::desktop {
EmbeddedAssetTable fixture_asset_table();

namespace {

// Uses EXPECT because a gtest ASSERT needs a function that returns void. The context is moved out
// of its result and belongs to the caller.
AppContext built() {
  auto context = build_app_context(fixture_asset_table());
  EXPECT_TRUE(context.ok());
  return std::move(context).value();
}

TEST(BuildAppContext, CarriesConfigAssetsIconPackageAuthorityAndScripts) {
  AppContext c = built();
  EXPECT_EQ(c.config, *build_app_config());
  ASSERT_NE(c.assets, nullptr);
  c.assets->setup();
  ASSERT_TRUE(c.assets->get("/index.html").has_value());
  EXPECT_EQ(c.assets->get("/index.html"), fixture_asset_table().get("/index.html"));
  EXPECT_EQ(c.assets->iterate().size(), fixture_asset_table().iterate().size());

  ASSERT_TRUE(c.default_window_icon.has_value());
  EXPECT_EQ(c.default_window_icon->width, 256u);
  EXPECT_EQ(c.default_window_icon->height, 256u);
  // 256 x 256 pixels at 4 bytes each make 262144 bytes.
  EXPECT_EQ(c.default_window_icon->rgba.size(), 262144u);
  EXPECT_EQ(c.default_window_icon->rgba.data(), default_window_icon().rgba.data());  // no copy
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());

  EXPECT_EQ(c.package_info.name, "Velmora AI");
  EXPECT_EQ(c.package_info.authors, "");
  EXPECT_EQ(c.package_info.description, "");
  EXPECT_EQ(c.package_info.package_name, "kossam-ui");
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(c.package_info.version, (SemanticVersion{0, 1, 742, {}, {}}));

  EXPECT_EQ(c.access, *build_access_authority());
  // Stops on a wrong count, since the subscripts below need three entries. Their order matters
  // too: the first script publishes the shell object to which the others attach process and
  // updater.
  ASSERT_EQ(c.global_api_scripts.size(), 3u);
  EXPECT_NE(c.global_api_scripts[0].find("window.__VELMORA_SHELL__ = shell"), std::string::npos);
  EXPECT_NE(c.global_api_scripts[1].find("shell.process ="), std::string::npos);
  EXPECT_NE(c.global_api_scripts[2].find("shell.updater ="), std::string::npos);
}

TEST(BuildAppContext, TwoBuildsAreEqual) {
  AppContext a = built();
  AppContext b = built();
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.package_info, b.package_info);
  EXPECT_EQ(a.access, b.access);
  EXPECT_EQ(a.global_api_scripts, b.global_api_scripts);
  // Equal pointers, not just equal pixels: both contexts refer to one pixel buffer.
  EXPECT_EQ(a.default_window_icon->rgba.data(), b.default_window_icon->rgba.data());
}

TEST(BuildAppContext, TheIconIsOpaqueInsideAndTransparentInTheCorners) {
  auto icon = default_window_icon();
  // Pixels lie row after row, 256 to a row, 4 bytes each with alpha last. Pixel (128, 10) is at
  // (10 * 256 + 128) * 4 + 3 = 10755, and (255, 255) at 262143, the last byte of the buffer.
  auto alpha = [&](size_t x, size_t y) { return icon.rgba[(y * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);
  EXPECT_EQ(alpha(128, 10), 255);
}

TEST(SemanticVersion, ComparesByPrecedenceNotAsText) {
  auto v = [](std::string_view text) { return *parse_semantic_version(text); };
  EXPECT_GT(v("0.1.742"), v("0.1.99"));
  EXPECT_LT(v("0.1.742"), v("0.1.1000"));
  EXPECT_LT(v("0.1.742"), v("0.2.0"));
  EXPECT_LT(v("0.1.742-beta.2"), v("0.1.742"));
  // Pre-release identifiers compare one by one from the left. If one list runs out first it is the
  // lower version, a number is below a word, and two numbers compare by value, so beta.2 is below
  // beta.11.
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
  EXPECT_EQ(v("1.2.3+build.5").build, (std::vector<std::string>{"build", "5"}));
  // Refused forms: too few or too many parts, a leading zero, a part that is not a number, an
  // empty identifier, and an overflow. 18446744073709551616 is 2^64, one more than 64 unsigned
  // bits hold.
  for (std::string_view bad : {"0.1", "0.1.742.1", "01.1.742", "0.1.x", "0.1.742-", "0.1.742-01", "0.1.742+",
                               "", "0.1.742-a..b", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

TEST(ContextThread, RunsTheBuildOnANamedThreadWithAn8MiBStack) {
  size_t stack_size = 0;
  // Linux thread names hold 15 characters and a terminating null; the expected name is exactly 15
  // long.
  char name[32] = {};
  pthread_t caller = pthread_self();
  bool other_thread = false;
  // The thread describes itself from inside the build, since pthread_self() names whichever thread
  // calls it. The locals are captured by reference and read after the call has returned the
  // context, when the build is over.
  AppContext context = run_on_context_thread([&]() -> Result<AppContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
    return build_app_context(fixture_asset_table());
  });
  EXPECT_EQ(stack_size, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "gen-app-context");
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(context.package_info.name, "Velmora AI");
  EXPECT_TRUE(create_app_context(fixture_asset_table()).assets->get("/index.html").has_value());
}

// Started, the build goes on while its caller works (here the build waits for the caller); taken, it
// gives its context. One never taken is waited for when dropped, never left running on freed state.
TEST(ContextThread, APendingBuildRunsBesideItsCallerAndIsWaitedForWhenDropped) {
  std::promise<void> caller_went_on;
  // Were the build run inside the constructor, it would wait for a promise that is set after the
  // constructor returns, and the test would hang. share() makes the captured future copyable, and
  // so the lambda.
  PendingAppContext pending([went_on = caller_went_on.get_future().share()]() -> Result<AppContext> {
    went_on.wait();
    return build_app_context(fixture_asset_table());
  });
  caller_went_on.set_value();
  EXPECT_EQ(pending.take().package_info.name, "Velmora AI");

  std::atomic<bool> finished{false};
  std::promise<void> release;
  std::thread releaser;
  {
    // At the closing brace the destructor must wait for this build. finished is set after the
    // context has been built, so reading true right after the block shows that the wait covered
    // the build.
    PendingAppContext dropped([&finished, released = release.get_future().share()]() -> Result<AppContext> {
      released.wait();
      auto context = build_app_context(fixture_asset_table());
      finished = true;
      return context;
    });
    // Another thread gives the release, so this one can reach the closing brace while the build is
    // still blocked.
    releaser = std::thread([&release] { release.set_value(); });
  }
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithStatus101) {
  // The threadsafe style starts the test program afresh for the child instead of carrying on from
  // a bare fork, which suits statements that create threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the message must be the child's whole error output,
  // with the added context before the original error.
  EXPECT_EXIT(run_on_context_thread([]() -> Result<AppContext> { return Error("bad pattern").context("build access authority"); }),
              ::testing::ExitedWithCode(101),
              "^building the application context panicked: build access authority: bad pattern\n$");
  // An exception that leaves the build ends the process in the same way, with its what() text as
  // the reason.
  EXPECT_EXIT(run_on_context_thread([]() -> Result<AppContext> { throw std::runtime_error("out of luck"); }),
              ::testing::ExitedWithCode(101), "building the application context panicked: out of luck");
}

// Address space now in use, from /proc/self/statm (pages).
size_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Leaves far less address space than the stack needs, enough for everything else, and builds.
void build_without_room_for_the_stack() {
  rlimit limit;
  // 2 MiB above present use cannot hold an 8 MiB stack, so creating the thread fails. The limit
  // stays on the process, hard limit included, so this function belongs in a death test's child.
  limit.rlim_cur = limit.rlim_max = address_space_bytes() + 2 * 1024 * 1024;
  setrlimit(RLIMIT_AS, &limit);
  create_app_context(fixture_asset_table());
}

TEST(ContextThreadDeathTest, NoRoomForTheStackEndsTheProcessWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_without_room_for_the_stack(), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack");
}

// Runs `node script` and gives its exit status and standard output.
std::pair<int, std::string> run_node(const std::filesystem::path& script, const std::filesystem::path& out) {
  std::vector<std::string> args = {"/usr/bin/node", script.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: descriptor 1 is opened on the file, then copied
  // to 2, so error output lands in the same file. The other way round it would go to the test's
  // own standard output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, ""};
  int status = 0;
  // Waiting comes before reading, so the file is complete. A child ended by a signal is reported
  // as -1, as is a failed start.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out)};
}

constexpr const char* kPageDriver = R"js(
const assert = require("node:assert/strict");
globalThis.window = globalThis;
const sent = [];
window.__VELMORA_IPC__ = { post(text) { sent.push(JSON.parse(text)); }, assetOrigin: "velmora-asset://localhost/" };
for (const file of ["shell.js", "process.js", "updater.js"]) {
  require("node:vm").runInThisContext(require("node:fs").readFileSync(__dirname + "/" + file, "utf8"));
}
const shell = window.__VELMORA_SHELL__;
const ipc = window.__VELMORA_IPC__;
const last = () => sent[sent.length - 1];
const answer = (ok, value) => ipc.receive({ id: last().id, ok, value });

(async () => {
  let p = shell.invoke("get_status", { a: 1 });
  assert.deepEqual({ cmd: last().cmd, args: last().args }, { cmd: "get_status", args: { a: 1 } });
  answer(true, { state: "idle" });
  assert.deepEqual(await p, { state: "idle" });

  p = shell.core.invoke("login");
  assert.deepEqual(last().args, {});
  answer(false, "Supabase login is required before Kossam sync");
  await assert.rejects(p, (e) => e === "Supabase login is required before Kossam sync");

  p = shell.window.innerSize({ label: "main" });
  assert.equal(last().cmd, "window.inner_size");
  answer(true, { width: 420, height: 700 });
  assert.deepEqual(await p, { width: 420, height: 700 });
  assert.equal(typeof shell.webviewWindow.webviewSize, "function");
  assert.equal(typeof shell.app.version, "function");
  assert.equal(shell.process.exit === undefined, false);

  const heard = [];
  p = shell.event.listen("dashboard-cache-updated", (event) => heard.push(event));
  const listen = last();
  assert.equal(listen.cmd, "event.listen");
  assert.equal(listen.args.event, "dashboard-cache-updated");
  answer(true, 7);
  const unlisten = await p;
  ipc.receive({ callback: listen.args.handler, value: { event: "dashboard-cache-updated", id: 7, payload: { usage: 1 } } });
  assert.deepEqual(heard, [{ event: "dashboard-cache-updated", id: 7, payload: { usage: 1 } }]);
  const stop = unlisten();
  assert.deepEqual({ cmd: last().cmd, args: last().args }, { cmd: "event.unlisten", args: { event: "dashboard-cache-updated", eventId: 7 } });
  answer(true, null);
  await stop;
  ipc.receive({ callback: listen.args.handler, value: { event: "dashboard-cache-updated", id: 7, payload: 2 } });
  assert.equal(heard.length, 1);

  p = shell.event.listen("widget-shown", () => {});
  const refusedHandler = last().args.handler;
  answer(false, "Command event.listen not allowed by ACL");
  await assert.rejects(p);
  ipc.receive({ callback: refusedHandler, value: {} });  // dropped, no throw

  shell.process.exit();
  assert.deepEqual({ cmd: last().cmd, args: last().args }, { cmd: "process.exit", args: { code: 0 } });
  shell.process.relaunch();
  assert.equal(last().cmd, "process.restart");

  p = shell.updater.check();
  assert.equal(last().cmd, "updater.check");
  answer(true, null);
  assert.equal(await p, null);
  p = shell.updater.check();
  answer(true, { rid: 3, version: "0.1.743" });
  const update = await p;
  assert.equal(update.version, "0.1.743");
  update.downloadAndInstall(() => {});
  assert.equal(last().cmd, "updater.download_and_install");
  assert.equal(last().args.rid, 3);

  assert.equal(shell.assetUrl("/home/ada/a b.png"), "velmora-asset://localhost/%2Fhome%2Fada%2Fa%20b.png");

  shell.mocks.mockIPC((cmd, args) => ({ cmd, args }));
  const count = sent.length;
  assert.deepEqual(await shell.invoke("get_vpn_status", {}), { cmd: "get_vpn_status", args: {} });
  assert.equal(sent.length, count);
  shell.mocks.clearMocks();

  console.log("page scripts ok");
})().catch((e) => { console.log(String(e && e.stack || e)); process.exit(1); });
)js";

TEST(GlobalApiScripts, GiveThePageItsBridgeEventsModulesProcessAndUpdater) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "Node.js is not installed";
  testing::TempDir dir;
  auto scripts = global_api_scripts();
  ASSERT_EQ(scripts.size(), 3u);
  // These names must match the list in the driver, which loads the files from its own folder.
  testing::write_file(dir / "shell.js", scripts[0]);
  testing::write_file(dir / "process.js", scripts[1]);
  testing::write_file(dir / "updater.js", scripts[2]);
  testing::write_file(dir / "driver.js", kPageDriver);
  auto [status, output] = run_node(dir / "driver.js", dir / "out.txt");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "page scripts ok\n");
}

}  // namespace
}  // namespace velmora::desktop
