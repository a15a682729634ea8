// The GTK shell with real pages: the page protocol, the bridge and its promises, events, initialization
// scripts, remote pages and frames kept off the bridge, the asset protocol's confinement, exit from a
// page, window attributes as the X server and window manager see them, and the tray.
#include "base/percent_encoding.h"
#include "platform/gtk/gtk_shell.h"

#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <regex>
#include <thread>

#include "desktop/src/app/global_api_scripts.h"
#include "tests/gtk/gtk_harness.h"
#include "tests/gtk/page_reports.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using nlohmann::json;
using testing::GtkHarness;
using testing::LoopbackServer;
using testing::PageReports;
using testing::page_with_script;
using testing::poll_until;
using testing::shown_menus;
using testing::test_display;

// Options serving the given pages by path ("/index.html"), with the program's page scripts.
GtkShellOptions serving(std::map<std::string, std::string> pages) {
  // Only paths in `pages` are served, all as HTML; the map moves into the callback, which keeps it
  // alive with the options.
  GtkShellOptions options;
  options.page_scripts = desktop::global_api_scripts();
  options.serve_page = [pages = std::move(pages)](std::string_view url) -> Result<PageResource> {
    std::string_view rest = url.substr(std::string_view("velmora://localhost").size());
    std::string path(rest.substr(0, rest.find_first_of("?#")));
    auto it = pages.find(path);
    // A path that is not in the map fails the load, which AFailedPageLoadLeavesTheWindowUsable
    // relies on.
    if (it == pages.end()) return Error("asset not found: " + path);
    return PageResource{"text/html", it->second};
  };
  return options;
}

// The title is built from the label ("test main" for "main"), and the caller check test reads it
// back through the page.
WindowConfig page_window(std::string label, std::string url) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = "test " + c.label;
  c.url = std::move(url);
  c.inner_size = {360, 240};
  return c;
}

TEST(GtkShellBridgeTest, PagesCallCommandsAndGetTheAnswersThroughPromises) {
  // Declared before the harness, here and in the other tests, so that it is destroyed after it:
  // the shell may call the handler until its run has ended.
  PageReports reports;
  GtkHarness h(serving({{"/index.html", page_with_script(R"js(
    (async () => {
      const out = {};
      out.echo = await shell.invoke("echo", {b: [1, "two"], a: null});
      out.noArgs = await shell.invoke("echo");
      try { await shell.invoke("fail", {}); } catch (e) { out.fail = e; }
      try { await shell.invoke("nope", {}); } catch (e) { out.unknown = e; }
      try { await shell.invoke("event.nope", {}); } catch (e) { out.unknownBuiltIn = e; }
      out.later = await shell.invoke("later");
      out.query = location.search;
      report("bridge", out);
    })();
  )js")}}),
               [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  // The address is relative to the program's own origin, and its query must survive to
  // location.search.
  ASSERT_TRUE(h.shell().create_window(page_window("main", "index.html?surface=widget")).ok());

  json out = reports.wait("bridge");
  EXPECT_EQ(out["echo"], (json{{"a", nullptr}, {"b", {1, "two"}}}));
  // A call without arguments arrives as an empty object, not as null.
  EXPECT_EQ(out["noArgs"], json::object());
  // A failed command rejects the promise with the bare message text, not with an Error object.
  EXPECT_EQ(out["fail"], "it broke");
  EXPECT_EQ(out["unknown"], "Command nope not found");
  // A name that looks like a built-in operation but is none ends in the same answer as any other
  // unknown command.
  EXPECT_EQ(out["unknownBuiltIn"], "Command event.nope not found");
  EXPECT_EQ(out["later"], (json{{"late", true}}));
  EXPECT_EQ(out["query"], "?surface=widget");
  // Each call must carry the label of the window it came from.
  for (const auto& [name, label] : reports.calls()) EXPECT_EQ(label, "main") << name;
}

TEST(GtkShellBridgeTest, EventsReachEveryListeningPageUntilItStopsListening) {
  PageReports reports;
  const std::string listener = page_with_script(R"js(
    const label = new URLSearchParams(location.search).get("label");
    let unlisten = null;
    shell.event.listen("ping", (e) => {
      report("ping", {label, event: e.event, payload: e.payload});
      if (e.payload.stop && unlisten) unlisten().then(() => report("stopped", {label}));
    }).then((stop) => { unlisten = stop; report("listening", {label}); });
    shell.event.listen("from-page", (e) => report("from-page", {label, payload: e.payload}));
  )js");
  GtkHarness h(serving({{"/listener.html", listener}}),
               [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  ASSERT_TRUE(h.shell().create_window(page_window("one", "listener.html?label=one")).ok());
  ASSERT_TRUE(h.shell().create_window(page_window("two", "listener.html?label=two")).ok());
  // Both pages must have registered before the first emit, since an event sent earlier would not
  // reach them.
  ASSERT_TRUE(poll_until([&] { return reports.count("listening") == 2; }));

  // The text holds what would break a payload pasted raw into a script: a line separator, double
  // quotes and a closing script tag. It has to come back unchanged.
  ASSERT_TRUE(h.shell().emit("ping", json{{"n", 1}, {"text", "\u2028 \"quoted\" </script>"}}).ok());
  ASSERT_TRUE(poll_until([&] { return reports.count("ping") == 2; }));
  json ping = reports.wait("ping");
  EXPECT_EQ(ping["event"], "ping");
  EXPECT_EQ(ping["payload"]["text"], "\u2028 \"quoted\" </script>");

  // A page's own emit reaches the pages too, and emit_to only the one named.
  auto one = h.shell().window("one");
  ASSERT_TRUE(one->eval(R"js(window.__VELMORA_SHELL__.event.emit("from-page", {hello: 1}))js").ok());
  // One report from each page, the sender included. The addressed event that follows adds just one
  // more, which makes 3.
  ASSERT_TRUE(poll_until([&] { return reports.count("from-page") == 2; }));
  ASSERT_TRUE(one->eval(R"js(window.__VELMORA_SHELL__.event.emitTo("two", "from-page", "only two"))js").ok());
  ASSERT_TRUE(poll_until([&] { return reports.count("from-page") == 3; }));

  // Each page reports this ping before it stops listening, so the ping count goes from 2 to 4.
  ASSERT_TRUE(h.shell().emit("ping", json{{"stop", true}}).ok());
  // "stopped" is sent only after the promise of unlisten() has settled, so from here on both pages
  // have really let go.
  ASSERT_TRUE(poll_until([&] { return reports.count("stopped") == 2; }));
  ASSERT_TRUE(h.shell().emit("ping", json{{"after", true}}).ok());
  // Nobody listens any more: a last round trip shows the event was not delivered.
  ASSERT_TRUE(one->eval(R"js(window.__VELMORA_SHELL__.invoke("report", {what: "flushed"}))js").ok());
  reports.wait("flushed");
  // Two pings for the first emit and two for the one with "stop". A delivered "after" would have
  // made it more.
  EXPECT_EQ(reports.count("ping"), 4u);
}

TEST(GtkShellBridgeTest, InitializationScriptsRunBeforeThePageOnEveryLoad) {
  PageReports reports;
  GtkHarness h(serving({{"/dashboard.html", page_with_script(R"js(
    report("route", {route: window.__VELMORA_DESKTOP_INITIAL_ROUTE__});
  )js")}}),
               [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  auto config = page_window("dashboard", "dashboard.html");
  // The inner quotes are escaped for the script, so the page sees /app/"billing" with plain
  // quotes.
  config.initialization_script = R"js(window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = "/app/\"billing\"";)js";
  auto window = h.shell().create_window(config).value();
  EXPECT_EQ(reports.wait("route")["route"], "/app/\"billing\"");
  // A reload starts with a fresh global object, so the second report can carry the route only if
  // the script was run again.
  ASSERT_TRUE(window->eval("location.reload()").ok());
  ASSERT_TRUE(poll_until([&] { return reports.count("route") == 2; }));
  // Looks at the latest report, since the first one would hold the right route in any case.
  EXPECT_EQ(reports.all("route").back()["route"], "/app/\"billing\"");
}

TEST(GtkShellBridgeTest, RemotePagesAndFramesInsideAPageCannotReachTheProgram) {
  PageReports reports;
  // Stands for a foreign site: its pages have another origin than the program's, and its request
  // log is how they report without using the bridge.
  LoopbackServer remote;
  // The remote page and the frame tell the loopback server what happened to their calls.
  const std::string probe = R"js(
    const tell = (what, text) => fetch("/result?what=" + what + "&text=" + encodeURIComponent(text));
    (async () => {
      const shell = window.__VELMORA_SHELL__;
      if (shell) {
        try { await shell.invoke("echo", {}); tell("invoke", "answered"); } catch (e) { tell("invoke", String(e)); }
        try { await shell.invoke("event.listen", {event: "x", handler: 1}); tell("listen", "answered"); }
        catch (e) { tell("listen", String(e)); }
      } else {
        tell("invoke", "no shell");
      }
      const handlers = window.webkit && window.webkit.messageHandlers;
      tell("channel", handlers && handlers.velmora ? "reachable" : "unreachable");
      try { window.parent.__VELMORA_IPC__.post("{}"); tell("parent", "posted"); }
      catch (e) { tell("parent", "blocked"); }
    })();
  )js";
  remote.reply("GET", "/page.html", 200, "<!DOCTYPE html><html><body><script>" + probe + "</script></body></html>",
               "text/html");
  // Gives the probe's fetches an answer; the test reads the request itself, not this reply.
  remote.reply("GET", "/result", 200, "", "text/plain");
  // Waits for the first request whose query starts with "what=<what>&" and returns the rest as
  // sent, so spaces are still "%20". The result stays empty when no such request comes in time.
  auto result = [&](const std::string& what) -> std::string {
    std::string text;
    poll_until([&] {
      for (const auto& r : remote.requests()) {
        if (r.path == "/result" && r.query.find("what=" + what + "&") == 0) {
          // Skips the 6 characters of "&text=".
          text = r.query.substr(r.query.find("&text=") + 6);
          return true;
        }
      }
      return false;
    });
    return text;
  };

  // The outer page is local and reports through the bridge, while the same remote probe runs in
  // its iframe.
  GtkHarness h(serving({{"/framed.html", page_with_script(R"js(report("outer"))js", "<iframe src=\"" + remote.url() +
                                                                                      "/page.html\"></iframe>")}}),
               [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  ASSERT_TRUE(h.shell().create_window(page_window("main", remote.url() + "/page.html")).ok());
  // The page script is there in a remote top page, but the call is turned down by the access rules
  // and never gets to the command handler.
  EXPECT_EQ(result("invoke"), "Command%20echo%20not%20allowed%20by%20ACL");
  EXPECT_EQ(result("listen"), "Command%20event.listen%20not%20allowed%20by%20ACL");
  EXPECT_EQ(result("channel"), "unreachable");
  // The top page's last report must be in before the record is cleared, or it is read as the frame's.
  EXPECT_EQ(result("parent"), "posted");

  remote.clear_requests();
  ASSERT_TRUE(h.shell().create_window(page_window("framed", "framed.html")).ok());
  reports.wait("outer");  // the local page itself may call
  EXPECT_EQ(result("channel"), "unreachable");
  // Here window.parent is the local page of another origin, and the browser throws when the frame
  // reads its property.
  EXPECT_EQ(result("parent"), "blocked");
  // No "echo" may have been recorded: the only command that got through is the local page's own
  // report.
  for (const auto& [name, label] : reports.calls()) EXPECT_EQ(name, "report") << "from " << label;
}

TEST(GtkShellBridgeTest, ACallerCheckDecidesWithTheInvokedNameWindowAndOrigin) {
  PageReports reports;
  std::mutex mutex;
  std::vector<std::string> asked;
  auto options = serving({{"/index.html", page_with_script(R"js(
    (async () => {
      const out = {};
      try { await shell.invoke("echo", {}); out.echo = "answered"; } catch (e) { out.echo = e; }
      out.size = await shell.invoke("window.inner_size", {});
      out.visible = await shell.invoke("window.is_visible", {});
      out.title = await shell.invoke("window.title", {label: "main"});
      report("checked", out);
    })();
  )js")}});
  // Records each question before deciding it. The list is shared between the shell's calls and the
  // test body, hence the mutex.
  options.authorize_call = [&](std::string_view name, const PageCaller& caller) -> Status {
    {
      std::lock_guard lock(mutex);
      asked.push_back(std::string(name) + " " + caller.window_label + " " + (caller.local ? "local " : "remote ") +
                      caller.url);
    }
    // The error's message is what the page's promise is rejected with, word for word.
    if (name == "echo") return Error("Command echo not allowed by ACL");
    return {};
  };
  GtkHarness h(options, [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  auto config = page_window("main", "index.html");
  config.inner_size = {300, 200};
  ASSERT_TRUE(h.shell().create_window(config).ok());
  json out = reports.wait("checked");
  EXPECT_EQ(out["echo"], "Command echo not allowed by ACL");
  // The display has scale 1 here, so the logical 300x200 of the config comes back as the same
  // number of physical pixels.
  EXPECT_EQ(out["size"], (json{{"width", 300}, {"height", 200}}));
  EXPECT_EQ(out["visible"], true);
  EXPECT_EQ(out["title"], "test main");
  // The shell is still running and may ask again, so the list is read under the lock.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(asked.empty());
  // Only the first entry is compared, because the page awaits "echo" before it makes any other
  // call. The entry reads as name, window label, local or remote, then the address.
  EXPECT_EQ(asked.front(), "echo main local velmora://localhost/index.html");
}

TEST(GtkShellBridgeTest, APageCanEndTheProgramWithACode) {
  // No command handler is set, so the exit has to be carried out by the shell's own operations.
  GtkHarness h(serving({{"/index.html", page_with_script(R"js(shell.process.exit(3))js")}}));
  ASSERT_TRUE(h.shell().create_window(page_window("main", "index.html")).ok());
  // Waits for run() to return with the page's code. The harness then finds no shell left and does
  // not ask for a second exit.
  EXPECT_EQ(h.exit_code(), 3);
}

TEST(GtkShellBridgeTest, AFailedPageLoadLeavesTheWindowUsable) {
  PageReports reports;
  GtkHarness h(serving({{"/index.html", page_with_script(R"js(report("loaded"))js")}}),
               [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  // serve_page knows no such path, yet creating the window must still succeed.
  auto window = h.shell().create_window(page_window("main", "missing.html")).value();
  // Script must still run in the window after the failed load, and from there reach a page that
  // exists.
  ASSERT_TRUE(window->eval("location.href = 'velmora://localhost/index.html'").ok());
  reports.wait("loaded");
}

// Files under a cache folder, and their neighbours that must stay out of reach.
class AssetProtocolTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Initialized from `dir`, so it has to be declared after it.
  std::filesystem::path cache = dir / "Kossam" / ".velmora-app-cache";

  void SetUp() override {
    std::filesystem::create_directories(cache / "files" / "deep");
    std::filesystem::create_directories(dir / "Kossam" / "beside");
    testing::write_file(cache / "files" / "deep" / "avatar.svg", svg("#2a7"));
    // Lies directly above the cache folder, so it is the target both of the path with ".." and of
    // the link.
    testing::write_file(dir / "Kossam" / "kossam.sqlite3.svg", svg("#a22"));
    testing::write_file(dir / "Kossam" / "beside" / "other.svg", svg("#a22"));
    // The link itself is inside the cache but what it points to is not, so a check of the
    // unresolved path would let it through.
    std::filesystem::create_symlink(dir / "Kossam" / "kossam.sqlite3.svg", cache / "files" / "link.svg");
  }

  // A complete picture that would display if served, so that an error event in the page means a
  // refusal and not a file that cannot be decoded.
  static std::string svg(const std::string& colour) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\" "
           "fill=\"" +
           colour + "\"/></svg>";
  }
};

TEST_F(AssetProtocolTest, ServesFilesInsideTheCacheAndRefusesEverythingElse) {
  PageReports reports;
  const std::string k = (dir / "Kossam").string();
  // Each name is a way to ask for a file. In "dotdot", the two ".." climb from files to the cache
  // folder and on to Kossam, where kossam.sqlite3.svg lies.
  const json paths = {
      {"inside", (cache / "files" / "deep" / "avatar.svg").string()},
      {"dotdot", (cache / "files" / ".." / ".." / "kossam.sqlite3.svg").string()},
      {"symlink", (cache / "files" / "link.svg").string()},
      {"parent", k + "/kossam.sqlite3.svg"},
      {"beside", k + "/beside/other.svg"},
      {"missing", (cache / "files" / "none.svg").string()},
  };
  // The paths are pasted in as JSON, which is also a valid script object. The pictures settle in
  // any order, and the page reports once when the last name has its result.
  auto options = serving({{"/index.html", page_with_script(R"js(
    const paths = )js" + paths.dump() + R"js(;
    const out = {};
    const names = Object.keys(paths);
    const settle = (name, how) => {
      out[name] = how;
      if (Object.keys(out).length === names.length) report("assets", out);
    };
    names.forEach((name) => {
      const img = new Image();
      img.onload = () => settle(name, "loaded");
      img.onerror = () => settle(name, "refused");
      img.src = shell.assetUrl(paths[name]);
    });
  )js")}});
  // Resolved first, because the check below compares text and the temporary folder may itself be
  // reached through a link.
  const std::filesystem::path root = std::filesystem::canonical(cache);
  options.asset_allowed = [root](const std::filesystem::path& p) {
    // The added "/" keeps a neighbour whose name merely begins like the cache folder's from
    // matching. As this is a plain prefix test, it can turn down the link and the ".." path only
    // when p arrives already resolved.
    return p.string().rfind(root.string() + "/", 0) == 0;
  };
  GtkHarness h(options, [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  ASSERT_TRUE(h.shell().create_window(page_window("main", "index.html")).ok());
  json out = reports.wait("assets");
  // The report's own name is stored along with its fields, and has to go before the exact
  // comparison.
  out.erase("what");
  EXPECT_EQ(out, (json{{"inside", "loaded"},
                       {"dotdot", "refused"},
                       {"symlink", "refused"},
                       {"parent", "refused"},
                       {"beside", "refused"},
                       {"missing", "refused"}}));
}

// A large file is streamed: its first bytes reach the page, and the rest is read only as the page asks
// for it, never held in the program's memory as a whole.
// The process's peak resident memory in KiB since the last reset_peak_memory().
size_t peak_memory_kib() {
  // The kernel writes the peak as a line like "VmHWM:   51200 kB". The 6 characters of the name
  // are skipped, and stoul passes over the blanks and stops before the unit. Without such a line
  // the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}
// Writing 5 here makes the kernel set the recorded peak back to the present use. Without it, a
// high peak from an earlier test would hide any growth in this one.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(AssetProtocolTest, FilesAreStreamedNotReadWhole) {
  PageReports reports;
  const auto huge = cache / "files" / "huge.bin";
  {
    // The inner scope closes the stream, so "HEAD" is on file before the size is changed.
    std::ofstream out(huge, std::ios::binary);
    out << "HEAD";
  }
  // Grows the file to 768 MiB without writing the data; the new part reads as zeros and takes
  // almost no disk space.
  std::filesystem::resize_file(huge, uintmax_t{768} << 20);  // sparse
  // A page of the asset origin reads the file's first bytes, then lets it go.
  const auto page = cache / "files" / "reader.html";
  // Reads one chunk, keeps its first four bytes as text and cancels the reader, so the rest of the
  // file is never asked for. A failure is reported under the same name, so the test need not wait
  // for its time-out.
  testing::write_file(page, page_with_script(R"js(
    (async () => {
      try {
        const response = await fetch(shell.assetUrl()js" + json(huge.string()).dump() + R"js());
        const reader = response.body.getReader();
        const first = await reader.read();
        const head = String.fromCharCode.apply(null, Array.from(first.value.slice(0, 4)));
        await reader.cancel();
        report("streamed", {status: response.status, head: head});
      } catch (e) {
        report("streamed", {error: String(e)});
      }
    })();
  )js"));
  auto options = serving({{"/index.html", page_with_script("")}});
  // Every path is allowed, since this test is about how a file is read and not about which ones
  // may be.
  options.asset_allowed = [](const std::filesystem::path&) { return true; };
  // Lets the page loaded from the asset address call "report" as well.
  options.authorize_call = [](std::string_view, const PageCaller&) -> Status { return {}; };
  GtkHarness h(options, [&](GtkShell& shell) { shell.set_command_handler(reports.handler()); });
  auto window = h.shell().create_window(page_window("main", "index.html")).value();
  // Reset only after the window exists, so that the memory used by starting up does not count.
  reset_peak_memory();
  const size_t before = peak_memory_kib();
  const std::string url = "asset://localhost/" + percent_encode_query_value(page.string());
  // Moves the window from the program's page to the reader page on the asset address; dumping the
  // URL as JSON makes it a quoted script literal.
  ASSERT_TRUE(window->eval("location.href = " + json(url).dump()).ok());
  json out = reports.wait("streamed");
  EXPECT_EQ(out["status"], 200) << out.dump();
  EXPECT_EQ(out["head"], "HEAD") << out.dump();
  // The limit is 262144 KiB, or 256 MiB: a third of the file, so holding it whole would exceed it,
  // with room left for ordinary growth.
  EXPECT_LT(peak_memory_kib() - before, size_t{256} << 10) << "the file was held in memory";
}

// xprop's answer for one property of a window.
std::string property(const std::string& window, const std::string& name) {
  auto out = test_display().tool("xprop", {"-id", window, name});
  // On failure the tool's error text is returned, so that it shows up in the messages of the
  // checks that print it.
  return out.ok() ? *out : out.error().full();
}

TEST(GtkShellWindowTest, AttributesReachTheWindowManager) {
  GtkHarness h(serving({{"/index.html", page_with_script("")}}));
  auto plain = page_window("plain", "index.html");
  plain.title = "Velmora AI";
  plain.inner_size = {420, 700};
  plain.resizable = false;
  // Both windows are placed to fit the 1920x1080 screen: this one ends at 1496 + 420 = 1916
  // across.
  plain.position = PhysicalPosition{1496, 316};
  auto tab = page_window("side-tab-button", "index.html");
  tab.inner_size = {48, 48};
  tab.decorations = false;
  tab.transparent = true;
  tab.always_on_top = true;
  tab.skip_taskbar = true;
  tab.resizable = false;
  tab.position = PhysicalPosition{1868, 980};
  ASSERT_TRUE(h.shell().create_window(plain).ok());
  ASSERT_TRUE(h.shell().create_window(tab).ok());
  const std::string plain_id = h.x11_window("plain");
  const std::string tab_id = h.x11_window("side-tab-button");

  auto geometry = [&](const std::string& id) {
    auto out = test_display().tool("xdotool", {"getwindowgeometry", id});
    return out.ok() ? *out : out.error().full();
  };
  // xdotool reports the client area: the framed window's sits below the title bar.
  EXPECT_TRUE(poll_until([&] { return geometry(tab_id).find("Geometry: 48x48") != std::string::npos; }))
      << geometry(tab_id);
  EXPECT_TRUE(poll_until([&] { return geometry(tab_id).find("Position: 1868,980") != std::string::npos; }))
      << geometry(tab_id);
  EXPECT_TRUE(poll_until([&] { return geometry(plain_id).find("Geometry: 420x700") != std::string::npos; }))
      << geometry(plain_id);
  // The outer position is that of the frame, so it equals the configured one even though the
  // client area lies lower.
  EXPECT_EQ(h.shell().window("plain")->outer_position().value(), (PhysicalPosition{1496, 316}));

  EXPECT_NE(property(plain_id, "_NET_WM_NAME").find("\"Velmora AI\""), std::string::npos);
  // A window the user cannot resize tells the window manager so by naming the same size as its
  // minimum and its maximum.
  EXPECT_NE(property(plain_id, "WM_NORMAL_HINTS").find("program specified minimum size: 420 by 700"),
            std::string::npos);
  EXPECT_NE(property(plain_id, "WM_NORMAL_HINTS").find("program specified maximum size: 420 by 700"),
            std::string::npos);
  EXPECT_EQ(property(plain_id, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  // This list comes from the window manager, so it shows that the hints were understood: no
  // maximizing or resizing, but minimizing still allowed.
  const std::string actions = property(plain_id, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;

  const std::string state = property(tab_id, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  // Motif hints: flags (0x2: decorations given), functions, decorations (0: none).
  const std::string motif = property(tab_id, "_MOTIF_WM_HINTS");
  std::smatch fields;
  // The first group takes the flags and the second the decorations; the functions field between
  // them is matched but not kept.
  ASSERT_TRUE(std::regex_search(motif, fields, std::regex("= 0x([0-9a-f]+), 0x[0-9a-f]+, 0x([0-9a-f]+)"))) << motif;
  // Without this flag the decorations field would be ignored, and its 0 would not mean a window
  // without a frame.
  EXPECT_TRUE(std::stoul(fields[1].str(), nullptr, 16) & 0x2) << motif;
  EXPECT_EQ(fields[2].str(), "0") << motif;
  EXPECT_NE(property(tab_id, "WM_NORMAL_HINTS").find("minimum size: 48 by 48"), std::string::npos);
  // A transparent window has an alpha channel: a 32-bit visual.
  const std::string info = test_display().tool("xwininfo", {"-id", tab_id}).value_or("");
  EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;

  // The program may still resize a window the user cannot.
  ASSERT_TRUE(h.shell().window("plain")->set_size({420, 480}).ok());
  EXPECT_TRUE(poll_until([&] { return geometry(plain_id).find("Geometry: 420x480") != std::string::npos; }))
      << geometry(plain_id);
  // The fixed size has to move along with the window. Had the limits stayed at 420 by 700, they
  // would contradict the new height.
  EXPECT_NE(property(plain_id, "WM_NORMAL_HINTS").find("program specified maximum size: 420 by 480"),
            std::string::npos);
}

TEST(GtkShellWindowTest, AWindowUncoveredAgainIsRepaintedWhole) {
  auto solid = [](const char* colour) {
    return std::string("<!DOCTYPE html><html><body style=\"margin:0;background:") + colour + "\"></body></html>";
  };
  GtkHarness h(serving({{"/blue.html", solid("#1f6feb")}, {"/red.html", solid("#d03030")}}));
  auto back = page_window("back", "blue.html");
  // Undecorated and at the corner, this window covers exactly the 600x400 area that is examined
  // below.
  back.inner_size = {600, 400};
  back.decorations = false;
  back.position = PhysicalPosition{0, 0};
  auto front = page_window("front", "red.html");
  front.inner_size = {300, 300};
  // Covers part of that area: its client area is 300 wide and starts well above the lower edge at
  // 400, so blue, red and frame are all in the picture.
  front.position = PhysicalPosition{100, 250};
  ASSERT_TRUE(h.shell().create_window(back).ok());
  ASSERT_TRUE(h.shell().create_window(front).ok());
  const std::string back_id = h.x11_window("back");
  // Takes that part of the screen and gives the number of different colours in it as text. A
  // failed tool gives "0", which std::stoi can still read and which fulfils neither condition
  // below.
  auto colours = [] {
    return test_display().tool("import", {"-window", "root", "-crop", "600x400+0+0", "-format", "%k", "info:"})
        .value_or("0");
  };
  ASSERT_TRUE(poll_until([&] { return std::stoi(colours()) > 2; })) << colours();  // blue, red and a frame
  // The fault showed only once the page had been still for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)test_display().tool("xdotool", {"windowraise", back_id});
  // A single colour means the whole area is blue again. A strip of red, of the frame or of
  // anything unpainted would make it at least 2.
  EXPECT_TRUE(poll_until([&] { return colours() == "1"; })) << colours() << " colours where one blue page should be";
}

TEST(GtkShellWindowTest, HiddenWindowsKeepTheirPlaceAndQueriesWaitForTheAnswer) {
  GtkHarness h(serving({{"/index.html", page_with_script("")}}));
  auto config = page_window("popover", "index.html");
  // Never shown so far, so the size and position set next must be remembered until the first
  // show().
  config.visible = false;
  config.decorations = false;
  auto window = h.shell().create_window(config).value();
  ASSERT_TRUE(window->set_size({450, 720}).ok());
  ASSERT_TRUE(window->set_position({1466, 308}).ok());
  // Asked right after the changes: the answer has to be the window's real state, with no polling
  // by the test.
  EXPECT_FALSE(window->is_visible().value());
  ASSERT_TRUE(window->show().ok());
  const std::string id = h.x11_window("popover");
  auto geometry = [&] { return test_display().tool("xdotool", {"getwindowgeometry", id}).value_or(""); };
  // Size and position may arrive one after the other, so both are looked for in the same round.
  EXPECT_TRUE(poll_until([&] {
    return geometry().find("Position: 1466,308") != std::string::npos &&
           geometry().find("Geometry: 450x720") != std::string::npos;
  })) << geometry();
  // The second round changes a window that has already been on screen. Its lower edge stays where
  // it was: 308 + 720 and 648 + 380 are both 1028.
  ASSERT_TRUE(window->hide().ok());
  ASSERT_TRUE(window->set_size({450, 380}).ok());
  ASSERT_TRUE(window->set_position({1466, 648}).ok());
  ASSERT_TRUE(window->show().ok());
  EXPECT_TRUE(poll_until([&] {
    return geometry().find("Position: 1466,648") != std::string::npos &&
           geometry().find("Geometry: 450x380") != std::string::npos;
  })) << geometry();
  auto monitor = window->current_monitor().value();
  // The monitor is optional even when the query succeeds, so it is checked before use.
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->bounds, (PhysicalRect{{0, 0}, {1920, 1080}}));
  EXPECT_EQ(monitor->scale_factor, 1.0);
}

// The tray icon in a real system tray (trayer), clicked with the pointer as a person would.
TEST(GtkShellTrayTest, TheRightButtonOpensTheMenuAndTheLeftButtonIsReported) {
  auto& display = test_display();
  // The tray must be running first, as the icon needs a host to be embedded in.
  ASSERT_TRUE(display.start_tray_host().ok());
  std::mutex mutex;
  std::vector<std::string> seen;
  // Called from the shell's callbacks while the test body counts, so both sides take the mutex.
  auto record = [&](std::string text) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(text));
  };
  auto count = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return std::count(seen.begin(), seen.end(), text);
  };
  TrayConfig tray;
  tray.tooltip = "Velmora AI";
  // Draws a plain blue 32x32 square and takes the PNG from the tool's standard output.
  tray.icon_png = display.tool("convert", {"-size", "32x32", "xc:#3366ff", "png:-"}).value_or("");
  tray.menu = {{"open", "Open Velmora AI"}, {"quit", "Quit"}};
  tray.on_menu_event = [&](Shell&, const std::string& id) { record("menu " + id); };
  tray.on_icon_event = [&](Shell&, const TrayIconEvent& e) {
    // Indexed by the button's enum value, so the order must match the enum: left, right, middle.
    static const char* buttons[] = {"left", "right", "middle"};
    record(std::string(e.kind == TrayIconEventKind::DoubleClick ? "double " : "click ") +
           buttons[static_cast<int>(e.button)] +
           (e.button_state == MouseButtonState::Pressed ? " down" : " up"));
  };
  // Made after the tray's callbacks and the record they write to, so it is gone before they are.
  GtkHarness h;
  // The bad picture is tried first, and the proper tray created afterwards shows that the failed
  // attempt left nothing in the way.
  auto broken = tray;
  broken.icon_png = "not a picture";
  EXPECT_EQ(h.shell().create_tray(broken).error().message(), "the tray icon's image is not a PNG image");
  ASSERT_TRUE(h.shell().create_tray(tray).ok());
  std::optional<unsigned long> icon;
  // The icon has a window id only some time after create_tray() has returned, so the test polls
  // for it.
  ASSERT_TRUE(poll_until([&] { return (icon = h.shell().x11_tray_window_id()).has_value(); }));
  const std::string id = std::to_string(*icon);
  // The windows of this program are found by its file name, which GTK uses for the window class by
  // default.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();

  // The pointer is moved to a spot 8 pixels inside the icon's window before the click.
  ASSERT_TRUE(display.tool("xdotool", {"mousemove", "--window", id, "8", "8", "click", "1"}).ok());
  ASSERT_TRUE(poll_until([&] { return count("click left up") == 1; }));
  // The press comes before the release that was waited for, so it must be on record by now, and
  // only once.
  EXPECT_EQ(count("click left down"), 1);
  EXPECT_EQ(shown_menus(program), 0u) << "a left click opens no menu";

  // Sent without moving, as the pointer still rests on the icon.
  ASSERT_TRUE(display.tool("xdotool", {"click", "3"}).ok());
  ASSERT_TRUE(poll_until([&] { return shown_menus(program) == 1; })) << "a right click did not open the menu";
  EXPECT_EQ(count("click right down"), 1);
  // The first Down selects the top entry, "open", and Return chooses it.
  ASSERT_TRUE(display.tool("xdotool", {"key", "Down", "Return"}).ok());
  ASSERT_TRUE(poll_until([&] { return count("menu open") == 1; }));
  ASSERT_TRUE(poll_until([&] { return shown_menus(program) == 0; })) << "the menu stayed up after its choice";

  ASSERT_TRUE(display.tool("xdotool", {"mousemove", "--window", id, "8", "8", "click", "3"}).ok());
  ASSERT_TRUE(poll_until([&] { return shown_menus(program) == 1; })) << "a right click did not open the menu";
  // Two steps down reach the second entry, "quit".
  ASSERT_TRUE(display.tool("xdotool", {"key", "Down", "Down", "Return"}).ok());
  EXPECT_TRUE(poll_until([&] { return count("menu quit") == 1; }));
  // Still the one from the first round, so choosing "quit" did not report "open" on the way.
  EXPECT_EQ(count("menu open"), 1);
}

}  // namespace
}  // namespace velmora::platform
