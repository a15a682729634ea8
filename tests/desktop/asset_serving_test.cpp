// Requests of the page protocol: path extraction, key forming, fallbacks and content types, over the
// fixture table and over hand-built tables.
#include "desktop/src/assets/asset_serving.h"

#include <gtest/gtest.h>

#include "desktop/src/assets/content_type.h"
#include "tests/desktop/hand_built_asset_table.h"

namespace velmora::desktop {
// Sends page URLs through serve_page_request and checks which table key answers, with what content
// type and body. The steps behind an answer have tests of their own: request_path cuts and decodes
// the URL, asset_key_for_path forms the key, and the type comes from sniff_content_type or else
// from content_type_for_path. The fixture table covers ordinary pages and files, while hand-built
// tables supply unreadable bodies and chosen gaps.
EmbeddedAssetTable fixture_asset_table();

namespace {

// Has no trailing slash, so a request for the bare origin has an empty path.
constexpr std::string_view kOrigin = "http://kossam.localhost";

// One request and what must answer it. The body is not listed: the loop compares it with what the
// source holds under key.
struct ServingCase {
  std::string url;
  std::string key;
  std::string content_type;
};

TEST(ServePageRequest, FindsTheKeyAndTheContentType) {
  // Some rows traced: /react-app/ loses its slash, /react-app and /react-app.html are absent, and
  // /react-app/index.html answers. In /react-app/../dashboard.html the ".." stays in the key,
  // which the table does not hold, so the root page answers although /dashboard.html exists.
  // favicon.ico holds PNG bytes, which outweigh its extension, and empty.txt has no bytes to
  // sniff, so its path decides.
  const ServingCase cases[] = {
      // Empty path and "/" are the widget page.
      {"http://kossam.localhost", "/index.html", "text/html"},
      {"http://kossam.localhost/", "/index.html", "text/html"},
      // A folder finds its index page after "react-app" and "react-app.html" were absent.
      {"http://kossam.localhost/react-app/", "/react-app/index.html", "text/html"},
      {"http://kossam.localhost/react-app", "/react-app/index.html", "text/html"},
      // A route of the dashboard is not a file: the widget page answers.
      {"http://kossam.localhost/app/dashboard", "/index.html", "text/html"},
      {"http://kossam.localhost/settings", "/settings.html", "text/html"},
      // The query and the fragment never reach the look-up.
      {"http://kossam.localhost/index.html?surface=side-tab-popover", "/index.html", "text/html"},
      {"http://kossam.localhost/react-app/index.html#/app/store", "/react-app/index.html", "text/html"},
      {"http://kossam.localhost/index.html/", "/index.html", "text/html"},
      // Keys are case-exact; the last fallback answers.
      {"http://kossam.localhost/Index.html", "/index.html", "text/html"},
      {"http://kossam.localhost/REACT-APP/index.html", "/index.html", "text/html"},
      // Percent-decoding comes before the key is formed.
      {"http://kossam.localhost/react-app/icons/3d/trash%2Dcan.webp", "/react-app/icons/3d/trash-can.webp", "image/webp"},
      {"http://kossam.localhost/react-app/icons/3d/trash%2dcan.webp", "/react-app/icons/3d/trash-can.webp", "image/webp"},
      {"http://kossam.localhost/react-app%2Ficons%2F3d%2Fmail.webp", "/react-app/icons/3d/mail.webp", "image/webp"},
      {"http://kossam.localhost/%", "/index.html", "text/html"},
      // Separators: doubled, backslash and "." components fold away; ".." never climbs.
      {"http://kossam.localhost//react-app//index.html", "/react-app/index.html", "text/html"},
      {"http://kossam.localhost/react-app\\index.html", "/react-app/index.html", "text/html"},
      {"http://kossam.localhost/./react-app/./index.html", "/react-app/index.html", "text/html"},
      {"http://kossam.localhost/react-app/../dashboard.html", "/index.html", "text/html"},
      // Outside the origin the path is empty.
      {"https://elsewhere.example/react-app/index.html", "/index.html", "text/html"},
      {"http://kossam.localhost.example/react-app/index.html", "/index.html", "text/html"},
      // Sniffed from the bytes first...
      {"http://kossam.localhost/react-app/favicon.ico", "/react-app/favicon.ico", "image/png"},
      {"http://kossam.localhost/icons/app/icon.png", "/icons/app/icon.png", "image/png"},
      {"http://kossam.localhost/dashboard.html", "/dashboard.html", "text/html"},
      // ...then by the path; SVG always by the path although it sniffs as XML.
      {"http://kossam.localhost/react-app/icons/3d/logo.svg", "/react-app/icons/3d/logo.svg", "image/svg+xml"},
      {"http://kossam.localhost/react-app/static/js/main.js", "/react-app/static/js/main.js", "text/javascript"},
      {"http://kossam.localhost/react-app/manifest.json", "/react-app/manifest.json", "application/json"},
      {"http://kossam.localhost/react-app/robots.txt", "/react-app/robots.txt", "text/plain"},
      {"http://kossam.localhost/react-app/empty.txt", "/react-app/empty.txt", "text/plain"},
      {"http://kossam.localhost/react-app/icons/3d/README.md", "/react-app/icons/3d/README.md", "text/html"},
      {"http://kossam.localhost/react-app/types.d.ts", "/react-app/types.d.ts", "text/html"},
  };
  EmbeddedAssetSource source(fixture_asset_table());
  for (const auto& c : cases) {
    auto served = serve_page_request(source, c.url, kOrigin);
    ASSERT_TRUE(served.ok()) << c.url;
    EXPECT_EQ(served->key, c.key) << c.url;
    EXPECT_EQ(served->content_type, c.content_type) << c.url;
    // Pages go out with bad UTF-8 replaced, so this equality also needs the pages listed here to
    // be valid UTF-8 already; bad.html has its own test.
    EXPECT_EQ(served->body, *source.get(c.key)) << c.url;
  }
}

TEST(ServePageRequest, HtmlPagesGoOutAsUtf8Text) {
  EmbeddedAssetSource source(fixture_asset_table());
  auto served = serve_page_request(source, "http://kossam.localhost/bad.html", kOrigin);
  ASSERT_TRUE(served.ok());
  // EF BF BD is U+FFFD, the replacement character, expected at two places in the page.
  EXPECT_EQ(served->body, "<html><body>caf\xEF\xBF\xBD \xEF\xBF\xBD</body></html>\n");
  // Other assets keep their bytes.
  auto icon = serve_page_request(source, "http://kossam.localhost/icons/app/icon.png", kOrigin);
  // The first byte, 0x89, cannot begin a UTF-8 character, so a text conversion would have replaced
  // it.
  EXPECT_EQ(icon->body.substr(0, 4), "\x89PNG");
}

TEST(ServePageRequest, ABodyThatIsNotBrotliIsTreatedAsAbsent) {
  // compressed() stores a brotli body, while the brace entries store their text as it is. Their
  // sizes, 14 and 13, are the true lengths, so the failed decoding alone makes them unusable.
  testing::HandBuiltTable hand({testing::compressed("/index.html", "<!doctype html><title>w</title>"),
                                {"/broken.js", "console.log(1)", 14},
                                {"/broken.html", "<html></html>", 13}});
  EmbeddedAssetSource source(hand.table());
  // The first URL names an unreadable body directly, the second reaches one through the .html
  // fallback. Both end at the root page, which is sent with its own type and not with that of a
  // script.
  for (std::string_view url : {"http://kossam.localhost/broken.js", "http://kossam.localhost/broken"}) {
    auto served = serve_page_request(source, url, kOrigin);
    ASSERT_TRUE(served.ok()) << url;
    EXPECT_EQ(served->key, "/index.html") << url;
    EXPECT_EQ(served->content_type, "text/html") << url;
  }
}

// The candidates in order: the path itself, "<path>.html", "<path>/index.html", then the root page.
TEST(ServePageRequest, FallbacksAreTriedInTheirOrder) {
  // Going from x to w, more candidates are absent: x has all three, y lacks the path itself, z has
  // just its index page, and w has nothing, which leaves the root.
  testing::HandBuiltTable hand({testing::compressed("/index.html", "<!doctype html>root"),
                                testing::compressed("/x", "<!doctype html>x itself"),
                                testing::compressed("/x.html", "<!doctype html>x.html"),
                                testing::compressed("/x/index.html", "<!doctype html>x/index"),
                                testing::compressed("/y.html", "<!doctype html>y.html"),
                                testing::compressed("/y/index.html", "<!doctype html>y/index"),
                                testing::compressed("/z/index.html", "<!doctype html>z/index")});
  EmbeddedAssetSource source(hand.table());
  struct Case {
    const char* path;
    const char* key;
  };
  // /y/ behaves as /y, because its trailing slash is cut before the candidates are formed.
  for (const Case& c : {Case{"/x", "/x"}, Case{"/y", "/y.html"}, Case{"/y/", "/y.html"}, Case{"/z", "/z/index.html"},
                        Case{"/w", "/index.html"}}) {
    auto served = serve_page_request(source, std::string("http://kossam.localhost") + c.path, kOrigin);
    ASSERT_TRUE(served.ok()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(ServePageRequest, FailsNamingThePathWhenNoFallbackIsPresent) {
  // The root page is present but unreadable, so the last fallback fails too. Its recorded size of
  // 10 is the true length of its text.
  testing::HandBuiltTable hand({testing::compressed("/app.js", "console.log(1)"),
                                {"/index.html", "not brotli", 10}});
  EmbeddedAssetSource source(hand.table());
  auto missing = serve_page_request(source, "http://kossam.localhost/react-app/", kOrigin);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "asset not found: react-app");
  auto root = serve_page_request(source, "http://kossam.localhost/", kOrigin);
  ASSERT_FALSE(root.ok());
  // An empty path is reported under the name of the root page.
  EXPECT_EQ(root.error().message(), "asset not found: index.html");
  // A path that is found directly does not need a root page.
  EXPECT_TRUE(serve_page_request(source, "http://kossam.localhost/app.js", kOrigin).ok());
}

TEST(RequestPath, CutsTheOriginQueryFragmentAndOneTrailingSlash) {
  // The query and fragment go before the trailing slash: /a/b/?x=1/ becomes /a/b/ and then /a/b.
  // The other way round, the cut would take the slash at the end of the query. Well-formed escapes
  // are decoded, and bytes that are not UTF-8 become U+FFFD, while a malformed escape such as %zz
  // stays as written. The origin must end where the host name ends, so kossam.localhostx does not
  // match.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://kossam.localhost", ""},
      {"http://kossam.localhost/", ""},
      {"http://kossam.localhost//", "/"},
      {"http://kossam.localhost/a/b/?x=1/", "/a/b"},
      {"http://kossam.localhost/a#b?c", "/a"},
      {"http://kossam.localhost?surface=x", ""},
      {"http://kossam.localhost/caf%C3%A9", "/caf\xC3\xA9"},
      {"http://kossam.localhost/bad%FF", "/bad\xEF\xBF\xBD"},
      {"http://kossam.localhost/50%25", "/50%"},
      {"http://kossam.localhost/%zz%4", "/%zz%4"},
      {"http://other.localhost/a", ""},
      {"http://kossam.localhostx/a", ""},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(request_path(url, kOrigin), path) << url;
}

TEST(AssetKeyForPath, JoinsTheComponents) {
  // The key starts with one slash; empty and "." components drop out, and a backslash separates
  // like a slash. ".." is kept as an ordinary component and not resolved, so a/../b gives /a/../b
  // and not /b.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},          {"/", "/"},           {"index.html", "/index.html"}, {"a//b", "/a/b"},
      {"a\\b", "/a/b"},   {"./a/./b/.", "/a/b"}, {"a/../b", "/a/../b"},        {"..", "/.."},
      {"a/", "/a"},       {"a/b/", "/a/b"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for_path(path), key) << path;
}

TEST(SniffContentType, RecognisesSignaturesAndLeadingTags) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of literals with null bytes inside, which a plain
  // character pointer would end at the first null. The wasm literal is split because the "a" of
  // "asm" would otherwise be read as part of the hex escape. For RIFF the four letters after the
  // size decide: WEBP is known, WAVE is not.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"<!DOCTYPE html><html>"sv, "text/html"},
      {" \r\n\t<!doctype HTML>"sv, "text/html"},
      {"<html>"sv, "text/html"},
      {"<p>hello"sv, "text/html"},
      {"<!-- comment -->"sv, "text/html"},
      {"<pre>"sv, std::nullopt},  // "<P" must be followed by a blank or ">"
      {"<html"sv, std::nullopt},  // nothing after the tag
      {"<?xml version=\"1.0\"?>"sv, "text/xml"},
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, std::nullopt},
      {"GIF89a"sv, "image/gif"},
      {"\xff\xd8\xff\xe0"sv, "image/jpeg"},
      {"wOF2...."sv, "font/woff2"},
      {"\x00" "asm\x01\x00\x00\x00"sv, "application/wasm"},
      {"console.log(1)"sv, std::nullopt},
      {"{\"a\":1}"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniff_content_type(bytes), type) << bytes;
}

TEST(ContentTypeForPath, UsesTheTextAfterTheLastDot) {
  // Text without a dot counts as an extension as a whole, so "js" is JavaScript, while "react-app"
  // is unknown and falls to text/html. Slashes play no part: dir.v1/file has the extension
  // "v1/file". In a.d.ts and a.tar.gz the last piece alone counts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.bin", "application/octet-stream"}, {"a.css", "text/css"},        {"a.less", "text/css"},
      {"a.sass", "text/css"},                {"a.styl", "text/css"},       {"a.csv", "text/csv"},
      {"a.html", "text/html"},               {"a.ico", "image/vnd.microsoft.icon"},
      {"a.js", "text/javascript"},           {"a.mjs", "text/javascript"}, {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},   {"a.mp4", "video/mp4"},       {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},            {"a.txt", "text/plain"},      {"a.md", "text/html"},
      {"a.d.ts", "text/html"},               {"react-app", "text/html"},   {"js", "text/javascript"},
      {"dir.v1/file", "text/html"},          {"a.tar.gz", "text/html"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace velmora::desktop
