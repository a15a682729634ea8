// Links opened in the default browser: only http and https addresses, handed to xdg-open whole as
// one argument; the web-route join; the log entries; the widget left alone or hidden.
#include "desktop/src/links/external_links.h"

#include <gtest/gtest.h>

#include "platform/default_browser.h"
#include "tests/desktop/command_fixture.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::ok_of;

const char* kRefused = "only http and https addresses can be opened in the browser";

TEST(BrowserUrlTest, OnlyAbsoluteHttpAndHttpsAddressesPass) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://velmora.ai/pricing?plan=pro&period=year", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://Example.COM/", true},
      {"https://example.com/a b?q=100%25^&x=%PATH%", true},
      {"https://", false},
      {"https:///path-only", false},
      {"http:example.com", false},
      {"http:/example.com", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"mailto:someone@example.com", false},
      {"example.com", false},
      {"-https://example.com", false},
      {"", false},
      {"https://example.com/\nsecond", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_browser_url(c.url), c.ok) << c.url;
  // The length is given because a plain C string would end before the NUL. Thirteen characters are
  // 8 for the scheme and slashes, 3 for a.b, the next slash and the NUL itself; the x is left out.
  EXPECT_FALSE(platform::is_browser_url(std::string_view("https://a.b/\0x", 13)));
}

TEST(WebRouteTest, RoutesJoinTheBaseWithOneSlash) {
  // A slash is added only when the route does not start with one, so both spellings give the same
  // address, and an empty route gives the base with a slash at its end. The route is not encoded:
  // the space in the last case stays.
  EXPECT_EQ(web_url_for_route("https://api.velmora.ai", "pricing"), "https://api.velmora.ai/pricing");
  EXPECT_EQ(web_url_for_route("https://api.velmora.ai", "/pricing"), "https://api.velmora.ai/pricing");
  EXPECT_EQ(web_url_for_route("https://api.velmora.ai", ""), "https://api.velmora.ai/");
  EXPECT_EQ(web_url_for_route("https://api.velmora.ai", "a b?x=1"), "https://api.velmora.ai/a b?x=1");
}

class ExternalLinkCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // The base address has a path of its own, so the web route test can show that a route is added
    // after /base and does not replace it.
    start("http://127.0.0.1:9/base");
    platform::WindowConfig widget;
    // The commands find the widget by the label main, so a window of that name has to exist before
    // a test can see whether it was hidden.
    widget.label = "main";
    ASSERT_TRUE(app->shell().create_window(widget).ok());
  }
  bool widget_visible() { return app->shell().snapshot("main")->visible; }
  // Lists every recorded process as its program followed by its arguments, so a test compares
  // whole command lines and an unexpected extra start fails it too. Each must have been started
  // detached, since the browser is not waited for.
  std::vector<std::vector<std::string>> opened() {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : runner.calls()) {
      EXPECT_TRUE(call.detached);
      std::vector<std::string> argv{call.request.program};
      argv.insert(argv.end(), call.request.args.begin(), call.request.args.end());
      out.push_back(argv);
    }
    return out;
  }
};

TEST_F(ExternalLinkCommandTest, AnAddressReachesXdgOpenWholeAndTheWidgetStays) {
  // Spaces, an ampersand, a semicolon and %HOME% would be split or expanded by a shell. They must
  // arrive unchanged in the single argument.
  const std::string url = "https://example.com/a b?q=1&rm -rf ~;x=%HOME%^";
  EXPECT_EQ(ok_of(call("open_external_url", {{"url", url}})), "null");
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{"xdg-open", url}}));
  EXPECT_TRUE(widget_visible());
  EXPECT_EQ(log_text(), "[1797184312000] INFO external.open: Opening external URL in default browser\n\n");
}

TEST_F(ExternalLinkCommandTest, OtherSchemesAreRefusedAfterTheLogEntry) {
  // The last two have no scheme at all; --help would be read as an option if it ever reached
  // xdg-open.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "--help", ""})
    EXPECT_EQ(ok_of(call("open_external_url", {{"url", url}})), std::string("rejected: ") + kRefused) << url;
  EXPECT_TRUE(opened().empty());
  // Four refused calls leave four entries of exactly this length, so each is logged before the
  // check and none contains the refused address.
  EXPECT_EQ(log_text().size(), 4 * std::string("[1797184312000] INFO external.open: Opening external URL in default browser\n\n").size());
}

TEST_F(ExternalLinkCommandTest, WebRoutesOpenUnderTheBackendBaseUrl) {
  for (const char* route : {"pricing", "/pricing", ""}) EXPECT_EQ(ok_of(call("open_external_web_route", {{"route", route}})), "null");
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{"xdg-open", "http://127.0.0.1:9/base/pricing"},
                                                             {"xdg-open", "http://127.0.0.1:9/base/pricing"},
                                                             {"xdg-open", "http://127.0.0.1:9/base/"}}));
  EXPECT_TRUE(widget_visible());
  // The log keeps each route as received, so the second entry has its slash although the opened
  // address is the same as the first. The empty route adds no detail line.
  EXPECT_EQ(log_text(),
            "[1797184312000] INFO external.open: Opening external web route in default browser\npricing\n\n"
            "[1797184312000] INFO external.open: Opening external web route in default browser\n/pricing\n\n"
            "[1797184312000] INFO external.open: Opening external web route in default browser\n\n");
}

TEST_F(ExternalLinkCommandTest, AStartFailureGivesItsTextAndOnlyTheLogEntryStays) {
  runner.on_spawn("xdg-open", [](const ProcessRequest&) -> Status { return Error("program not found"); });
  EXPECT_EQ(ok_of(call("open_external_web_route", {{"route", "/x"}})), "rejected: program not found");
  EXPECT_EQ(log_text(), "[1797184312000] INFO external.open: Opening external web route in default browser\n/x\n\n");
}

TEST_F(ExternalLinkCommandTest, TheUpdateDownloadHidesTheWidgetOnlyWhenTheBrowserStarted) {
  // The order matters: both failing calls come first, while the widget is still visible, because
  // the successful one hides it for the rest of the test.
  runner.on_spawn("xdg-open", [](const ProcessRequest&) -> Status { return Error("program not found"); });
  EXPECT_EQ(ok_of(call("open_update_download", {{"url", "https://velmora.ai/desktop/windows/download"}})),
            "rejected: program not found");
  EXPECT_TRUE(widget_visible());
  EXPECT_EQ(ok_of(call("open_update_download", {{"url", "ftp://velmora.ai/setup.exe"}})),
            std::string("rejected: ") + kRefused);
  EXPECT_TRUE(widget_visible());

  // Replaces the handler set above, so from here on the start succeeds.
  runner.on_spawn("xdg-open", [](const ProcessRequest&) -> Status { return {}; });
  EXPECT_EQ(ok_of(call("open_update_download", {{"url", "https://velmora.ai/desktop/windows/download"}})), "null");
  EXPECT_FALSE(widget_visible());
  // All three calls leave the same entry, the failed start and the refused address included,
  // because logging comes first.
  const std::string entry = "[1797184312000] INFO update.download: Opening update download URL\n\n";
  EXPECT_EQ(log_text(), entry + entry + entry);  // the address itself is never logged
}

}  // namespace
}  // namespace velmora::desktop
