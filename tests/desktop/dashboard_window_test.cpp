// The dashboard window on the headless shell: built once with the initial-route script, navigated on
// every later open, hidden (not destroyed) on close, and the widget hidden after each success.
#include "desktop/src/app_windows/dashboard_window.h"

#include <gtest/gtest.h>

#include "tests/desktop/window_fixture.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::answer_of;
using testing::placement_of;
using testing::WindowTest;

// The route a script hands the page: the JSON string literal between the marker and the next ")" or ";".
std::string literal_route(const std::string& script, const std::string& marker) {
  size_t start = script.find(marker);
  EXPECT_NE(start, std::string::npos) << script;
  if (start == std::string::npos) return "";
  // Steps over the marker, so start is now the index of the literal's opening quote; the marker
  // must therefore end right before that quote.
  start += marker.size();
  // The literal is a complete JSON string: parse from its opening quote to wherever it ends.
  for (size_t end = start + 1; end < script.size(); ++end) {
    // Exceptions are switched off, so a prefix that is not yet a complete JSON string comes back
    // discarded and the loop takes one more character. An escaped quote does not end the search
    // early: after "a\" the string is still open, and parsing goes on to the real closing quote.
    auto parsed = json::parse(script.substr(start, end - start + 1), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
  }
  ADD_FAILURE() << "no string literal in " << script;
  return "";
}

class DashboardWindowTest : public WindowTest {};

TEST_F(DashboardWindowTest, TheFirstOpenBuildsTheWindowAtTheRouteAndHidesTheWidget) {
  start();
  ASSERT_TRUE(window("main").visible);
  EXPECT_EQ(answer_of(call("open_dashboard_route", {{"route", "/app/settings"}})), "ok:null");

  auto dashboard = window("dashboard");
  EXPECT_EQ(dashboard.config.title, "Velmora AI");
  EXPECT_EQ(dashboard.config.url, "react-app/index.html");
  EXPECT_EQ(dashboard.config.inner_size, (platform::LogicalSize{1280, 860}));
  EXPECT_FALSE(dashboard.config.position.has_value());
  EXPECT_TRUE(dashboard.visible);
  EXPECT_TRUE(dashboard.focused);
  // The route travels in the initialization script, while the url stays the bare page. The text is
  // compared whole because the page reads the route from exactly this global.
  EXPECT_EQ(dashboard.config.initialization_script,
            std::optional<std::string>("window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = \"/app/settings\";"));
  // Evaluated scripts are how later opens navigate. The first open must run none, since the page
  // already gets its route from the initialization script.
  EXPECT_TRUE(dashboard.evaluated_scripts.empty());
  EXPECT_FALSE(window("main").visible);

  const std::string log = log_text();
  // Each piece starts after the time stamp and runs to the blank line that closes an entry: a
  // title line, then a detail line if there is one.
  for (const char* entry : {"] INFO dashboard.window: Opening local dashboard window\n/app/settings\n\n",
                            "\nlabel=dashboard url=react-app/index.html route=/app/settings\n\n",
                            "\ndashboard\n\n",
                            "] INFO dashboard.window: Dashboard window built\nlabel=dashboard url=react-app/index.html\n\n"})
    EXPECT_NE(log.find(entry), std::string::npos) << entry << "\nin:\n" << log;
}

TEST_F(DashboardWindowTest, ANewWindowFallsBackToTheDefaultRoute) {
  // An empty route and one without its leading slash are both replaced by /app/dashboard when the
  // window is built.
  for (const char* route : {"", "app/settings"}) {
    SCOPED_TRACE(route);
    start();
    EXPECT_EQ(answer_of(call("open_dashboard_route", {{"route", route}})), "ok:null");
    EXPECT_EQ(window("dashboard").config.initialization_script,
              std::optional<std::string>("window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = \"/app/dashboard\";"));
    const std::string log = log_text();
    // The log keeps the route as received, before the fallback. For the empty route there is no
    // detail text to look for, so only the line break after the title is expected.
    EXPECT_NE(log.find("Opening local dashboard window\n" + std::string(route) + (*route ? "\n\n" : "\n")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("route=/app/dashboard\n"), std::string::npos) << log;
    // Each round needs a window that is built anew, as an existing one would be navigated and keep
    // the first round's script. The application is destroyed before its data folder is deleted, so
    // it is not running on a folder that has gone.
    app.reset();
    std::filesystem::remove_all(dir / "appdata");
  }
}

TEST_F(DashboardWindowTest, LaterOpensNavigateTheSamePageWithTheRouteAsReceived) {
  start();
  ASSERT_EQ(answer_of(call("open_dashboard_route", {{"route", "/app/usage"}})), "ok:null");
  headless().user_close("dashboard");
  auto hidden = window("dashboard");
  EXPECT_FALSE(hidden.visible);
  EXPECT_FALSE(hidden.destroyed);
  EXPECT_NE(log_text().find("] INFO dashboard.window: Dashboard window hidden on close (single window kept alive)\n"
                            "dashboard\n\n"),
            std::string::npos);

  // Sets up what the next opens have to undo: the dashboard is hidden and now minimized too, and
  // the widget is back up. Without these steps the checks on minimized and on the widget would
  // already hold from the first open.
  headless().user_minimize("dashboard");
  headless().run_on_main_thread([this] { (void)shell->window("main")->show(); });
  // The first two routes would fall back to the default in a new window but must reach an existing
  // page unchanged. The third needs its quotes and backslash escaped, and the last repeats the
  // route the window was built with, which must still be sent.
  const std::vector<std::string> routes = {"app/settings", "", "/app/\"quoted\"\\path", "/app/usage"};
  for (const auto& route : routes)
    ASSERT_EQ(answer_of(call("open_dashboard_route", {{"route", route}})), "ok:null") << route;

  auto dashboard = window("dashboard");
  EXPECT_TRUE(dashboard.visible);
  EXPECT_FALSE(dashboard.minimized);
  EXPECT_TRUE(dashboard.focused);
  EXPECT_FALSE(window("main").visible);
  // One script for each later open, in order. This has to be an ASSERT because the loop below
  // indexes the scripts by route.
  ASSERT_EQ(dashboard.evaluated_scripts.size(), routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    const std::string& script = dashboard.evaluated_scripts[i];
    EXPECT_TRUE(script.starts_with("if (window.__VELMORA_DESKTOP_NAVIGATE__) { window.__VELMORA_DESKTOP_NAVIGATE__("))
        << script;
    // The script holds the route twice, once for the page's own navigation hook and once for the
    // hash used when that hook is absent. Both copies must decode to the same route.
    EXPECT_EQ(literal_route(script, "__VELMORA_DESKTOP_NAVIGATE__("), routes[i]);
    EXPECT_EQ(literal_route(script, "window.location.hash = "), routes[i]);
  }
  EXPECT_EQ(dashboard.evaluated_scripts.back(),
            "if (window.__VELMORA_DESKTOP_NAVIGATE__) { window.__VELMORA_DESKTOP_NAVIGATE__(\"/app/usage\"); } "
            "else { window.location.hash = \"/app/usage\"; }");

  // Built once; every later open was a reuse.
  const std::string log = log_text();
  EXPECT_EQ(testing::count_of(log, "Dashboard window built\n"), 1u);
  EXPECT_EQ(testing::count_of(log, "Reusing existing local dashboard window\n"), routes.size());
}

TEST_F(DashboardWindowTest, RoutesCannotBreakOutOfTheirString) {
  // The first route tries to close the string and add a call of its own. The second mixes a
  // backslash, a quote, a line break, U+2028 and a closing script tag.
  for (std::string route : {std::string("/app/x\"); alert(1); (\""), std::string("/a\\\"b\n\u2028c</script>")}) {
    auto literal = dashboard_route_literal(route);
    ASSERT_TRUE(literal.ok());
    // literal_route stops at the first complete string, so an unescaped quote would show up here:
    // the first route would come back as /app/x instead of whole.
    EXPECT_EQ(literal_route(dashboard_initial_route_script(*literal), "= "), route);
    EXPECT_EQ(json::parse(*literal).get<std::string>(), route);
  }
  // The bytes 0xFF and 0xFE never occur in UTF-8. The function has to report an error rather than
  // put replacement characters into the route.
  EXPECT_FALSE(dashboard_route_literal("\xff\xfe").ok());
}

TEST_F(DashboardWindowTest, AFailedBuildRejectsWithItsTextAndLeavesTheWidgetUp) {
  start({.prepare = [](testing::FaultyShell& s) { s.refuse_windows.insert("dashboard"); }});
  EXPECT_EQ(answer_of(call("open_dashboard_route", {{"route", "/app/settings"}})),
            "error:the window system refused `dashboard`");
  // The widget is hidden only after a successful open; hiding it earlier would leave the user with
  // no window at all here.
  EXPECT_TRUE(window("main").visible);
  EXPECT_FALSE(exists("dashboard"));
  EXPECT_NE(log_text().find("] ERROR dashboard.window: Failed to build dashboard window\n"
                            "the window system refused `dashboard`\n\n"),
            std::string::npos);

  // No window was left behind, so the next open builds again.
  shell->refuse_windows.clear();
  EXPECT_EQ(answer_of(call("open_dashboard_route", {{"route", "/app/settings"}})), "ok:null");
  EXPECT_TRUE(exists("dashboard"));
}

TEST_F(DashboardWindowTest, AFailedNavigationLeavesTheWindowWhereItIs) {
  start();
  ASSERT_EQ(answer_of(call("open_dashboard_route", {{"route", "/app/usage"}})), "ok:null");
  headless().user_close("dashboard");
  // Text that is not UTF-8 cannot become a route literal (the bridge never delivers such text).
  auto failed = open_dashboard_window(*shell, "dashboard", "\xff");
  EXPECT_FALSE(failed.ok());
  auto dashboard = window("dashboard");
  // The close had hidden the window, so finding it still hidden with no script run shows that the
  // route is turned into a literal before the window is touched.
  EXPECT_FALSE(dashboard.visible);
  EXPECT_TRUE(dashboard.evaluated_scripts.empty());
}

TEST_F(DashboardWindowTest, TheRouteArgumentMustBeText) {
  start();
  // A missing, a null and a numeric route are all refused, and the error must name the argument.
  // If an answer had no error, value() would give an empty text and the check would fail.
  for (const char* args : {R"({})", R"({"route":null})", R"({"route":5})"}) {
    auto answer = call("open_dashboard_route", json::parse(args));
    EXPECT_NE(answer.value("error", "").find("route"), std::string::npos) << answer.dump();
  }
  EXPECT_FALSE(exists("dashboard"));
  EXPECT_TRUE(window("main").visible);
}

}  // namespace
}  // namespace velmora::desktop
