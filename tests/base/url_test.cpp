// The shared URL code: the normal form of absolute URLs, the parser's reasons for refusing, the
// percent-encode sets, dot segments, paths and origins.
#include "base/url.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Url, AbsoluteUrlsComeBackInTheirNormalForm) {
  struct Case {
    const char* input;
    const char* host;
    // Empty when the port is the scheme's default, whether the input wrote it or left it out.
    // Other ports lose leading zeros: 008080 becomes 8080.
    const char* port;
    const char* path;
    const char* href;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "example.com", "", "/", "https://example.com/"},
      {"http://h:80/a", "h", "", "/a", "http://h/a"},
      {"https://h:443/", "h", "", "/", "https://h/"},
      {"https://h:80/", "h", "80", "/", "https://h:80/"},
      {"ws://h:80/", "h", "", "/", "ws://h/"},
      {"ftp://h:21/f", "h", "", "/f", "ftp://h/f"},
      {"http://h:/x", "h", "", "/x", "http://h/x"},
      {"http://h:008080/x", "h", "8080", "/x", "http://h:8080/x"},
      {" \t\nhttp://h/a\tb\r\n ", "h", "", "/ab", "http://h/ab"},
      {"http:\\\\h\\a\\b", "h", "", "/a/b", "http://h/a/b"},
      {"http:h/x", "h", "", "/x", "http://h/x"},
      {"http:///x", "x", "", "/", "http://x/"},  // every slash before the host is skipped
      {"http://h/a/./b/../c/%2e%2E/d/.%2e/e", "h", "", "/a/e", "http://h/a/e"},
      {"http://h/a/..", "h", "", "/", "http://h/"},
      {"http://h/a/.", "h", "", "/a/", "http://h/a/"},
      {"http://h/../../x", "h", "", "/x", "http://h/x"},
      {"http://h/a b\"<>`{}?c d'\"#e f`", "h", "", "/a%20b%22%3C%3E%60%7B%7D", "http://h/a%20b%22%3C%3E%60%7B%7D?c%20d%27%22#e%20f%60"},
      {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "h", "", "/%C3%A9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/%41%zz", "h", "", "/%41%zz", "http://h/%41%zz"},
      {"http://us er:p@ss:w@h/", "h", "", "/", "http://us%20er:p%40ss%3Aw@h/"},
      {"http://:@h/", "h", "", "/", "http://h/"},
      {"http://u@h/", "h", "", "/", "http://u@h/"},
      {"http://EX%41MPLE.com/", "example.com", "", "/", "http://example.com/"},
      {"http://0x7f.1/", "127.0.0.1", "", "/", "http://127.0.0.1/"},
      {"http://2130706433/", "127.0.0.1", "", "/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "127.0.0.1", "", "/", "http://127.0.0.1/"},
      {"http://1.2.3/", "1.2.0.3", "", "/", "http://1.2.0.3/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "[::1]", "8080", "/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "", "/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]", "", "/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]", "", "/", "http://[1::2:0:0:3:0]/"},
      {"http://h?", "h", "", "/", "http://h/?"},
      {"http://h#", "h", "", "/", "http://h/#"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().full();
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->href, c.href) << c.input;
    // The normal form reads back as itself.
    EXPECT_EQ(parse_web_url(url->href)->href, url->href) << c.input;
  }
  auto parts = parse_web_url("https://h/p?q=1#f").value();
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.query, "q=1");
  EXPECT_EQ(parts.fragment, "f");
  // A missing query is nullopt. It has to stay distinct from an empty one, since the table row
  // ending in h? keeps its question mark in href.
  EXPECT_EQ(parse_web_url("https://h/p").value().query, std::nullopt);
}

TEST(Url, RefusedUrlsGiveTheParsersReason) {
  struct Case {
    const char* input;
    const char* reason;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"mailto:a@b", "not a URL with a host"},
      {"file:///etc/passwd", "not a URL with a host"},
      {"http://", "empty host"},
      {"http://?x", "empty host"},
      {"http://u@/x", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://\xC3\xA9.example/", "international domain names are not supported"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://[g::]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " gave " << url->href;
    EXPECT_EQ(url.error().full(), c.reason) << c.input;
  }
}

TEST(Url, SchemesAreReadAfterTheBrowsersCleanUp) {
  EXPECT_EQ(url_scheme(" \tHTtp://x"), "http");
  EXPECT_EQ(url_scheme("web+app.v1-2:x"), "web+app.v1-2");
  // The newline is removed from inside the word before the scheme is read, whereas the space in
  // the next input stays and makes the scheme invalid.
  EXPECT_EQ(url_scheme("ja\nvascript:alert(1)"), "javascript");
  EXPECT_EQ(url_scheme("no scheme:x"), std::nullopt);
  EXPECT_EQ(url_scheme("1a:x"), std::nullopt);
  EXPECT_EQ(url_scheme("plain"), std::nullopt);
  // -1 stands for no default port, both for file and for a name that is not matched. The lookup
  // expects lower case, the form url_scheme returns, so HTTP gives -1.
  for (auto [scheme, port] : {std::pair{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}, {"HTTP", -1}})
    EXPECT_EQ(special_scheme_default_port(scheme), port) << scheme;
}

TEST(Url, PercentEncodeSetsGrowOneFromAnother) {
  // Each row: the characters of the printable ASCII range that the set adds.
  struct Case {
    PercentEncodeSet set;
    std::string_view printable_members;
  };
  // Members are listed in ASCII order because the loop below collects them that way. The sets are
  // not one chain: fragment has the backtick but not #, query has # but not the backtick, and path
  // has both but not the apostrophe of special_query.
  const Case cases[] = {
      {PercentEncodeSet::c0_control, ""},
      {PercentEncodeSet::fragment, " \"<>`"},
      {PercentEncodeSet::query, " \"#<>"},
      {PercentEncodeSet::special_query, " \"#'<>"},
      {PercentEncodeSet::path, " \"#<>?`{}"},
      {PercentEncodeSet::userinfo, " \"#/:;<=>?@[\\]^`{|}"},
  };
  for (const auto& c : cases) {
    std::string members;
    // b is an int because an unsigned char would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      const bool in = in_percent_encode_set(static_cast<unsigned char>(b), c.set);
      if (b < 0x20 || b > 0x7E) {
        EXPECT_TRUE(in) << b;  // controls, DEL and every non-ASCII byte are in every set
      } else if (in) {
        members += static_cast<char>(b);
      }
    }
    EXPECT_EQ(members, c.printable_members) << static_cast<int>(c.set);
  }
  // % is in none of the sets, so existing escapes are not encoded twice and a stray % stays as it
  // is. The path set leaves the slash alone, while userinfo encodes : and @, which act as
  // separators there.
  EXPECT_EQ(percent_encode("a b/\xC3\xA9%", PercentEncodeSet::path), "a%20b/%C3%A9%");
  EXPECT_EQ(percent_encode("u:p@h", PercentEncodeSet::userinfo), "u%3Ap%40h");
}

TEST(Url, DotSegmentsAndSpecialPaths) {
  for (const char* dot : {".", "%2e", "%2E"}) EXPECT_TRUE(is_single_dot_segment(dot)) << dot;
  for (const char* dots : {"..", ".%2e", "%2E.", "%2e%2E"}) EXPECT_TRUE(is_double_dot_segment(dots)) << dots;
  for (const char* other : {"", "...", "%2e%2e%2e", ".a", "%2"}) {
    EXPECT_FALSE(is_single_dot_segment(other)) << other;
    EXPECT_FALSE(is_double_dot_segment(other)) << other;
  }
  // %2f is not a separator, so a%2f.. is one ordinary segment, whereas %2e%2e counts as two dots.
  // A closing dot segment leaves a slash at the end. The input is a path alone, so ? is encoded
  // instead of starting a query.
  const std::pair<const char*, const char*> paths[] = {
      {"", "/"},           {"/", "/"},          {"a", "/a"},          {"/a/b/", "/a/b/"},
      {"/a/../b", "/b"},   {"/a/..", "/"},      {"/a/.", "/a/"},      {"\\a\\.\\b", "/a/b"},
      {"//a", "//a"},      {"/a%2f..", "/a%2f.."}, {"/a/%2e%2e", "/"}, {"/a b?", "/a%20b%3F"},
  };
  for (auto [in, out] : paths) EXPECT_EQ(serialize_special_path(in), out) << in;
}

TEST(Url, OriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://h/x", "HTTPS://H:443/y?z", true},
      {"http://127.0.0.1:8080/", "http://0x7f.0.0.1:8080/a", true},
      {"http://h/", "https://h/", false},
      {"http://h/", "http://h:8080/", false},
      {"http://h/", "http://h.example/", false},
      {"http://u:p@h/", "http://h/", true},
  };
  for (const auto& c : cases) {
    auto a = parse_web_url(c.a).value();
    auto b = parse_web_url(c.b).value();
    // Both sides are already in normal form, so a written :443 equals an absent one and 0x7f.0.0.1
    // equals 127.0.0.1. User name and password do not count.
    EXPECT_EQ(same_origin(a, b), c.same) << c.a << " " << c.b;
  }
  // The brackets and the non-default port stay, and the path is dropped.
  EXPECT_EQ(url_origin(parse_web_url("http://[::1]:99/x").value()), "http://[::1]:99");
}

}  // namespace
}  // namespace velmora
