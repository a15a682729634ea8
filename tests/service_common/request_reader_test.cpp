// The shared request assembly as the listener feeds it, its line rules, and the reply writer over a
// real loopback socket.
#include "service_common/src/request_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "service_common/src/service_host.h"

namespace velmora::service {
namespace {

RequestReaderSettings quick_settings() {
  RequestReaderSettings settings;
  settings.too_large_text = "request too large";
  return settings;
}

// A connected pair of loopback sockets: the server end is written by the code under test.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int listener = *bind_loopback_listener(0);
    uint16_t port = listener_port(listener);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    for (int i = 0; i < 1000 && server < 0; ++i) {
      server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (server < 0) std::this_thread::yield();
    }
    ::close(listener);
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

// Feeds each piece as the listener does: the rest of a read that ended the head goes to the body.
Result<bool> feed_all(RequestAssembler& assembler, std::string_view bytes) {
  size_t taken = VEL_TRY(assembler.feed(bytes));
  if (taken < bytes.size()) VEL_TRY(assembler.feed(bytes.substr(taken)));
  return assembler.complete();
}

// The request the bytes make, read in one piece; "incomplete" while more is awaited.
Result<HttpRequest> assemble(std::string_view bytes, const RequestReaderSettings& settings = quick_settings()) {
  RequestAssembler assembler(settings);
  if (!VEL_TRY(feed_all(assembler, bytes))) return Error("incomplete");
  return assembler.take();
}

// The first content-length line sizes the body; one that is not a plain number counts as 0.
TEST(RequestAssembler, TheFirstContentLengthLineSizesTheBody) {
  struct Case {
    std::string head;
    std::optional<size_t> body;  // none: refused as too large
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5", 5},
      {"POST / HTTP/1.1\r\ncontent-LENGTH:5", 5},
      {"POST / HTTP/1.1\r\nContent-Length : 5", 0},  // a blank before the colon
      {"POST / HTTP/1.1\r\nContent-Length: +12", 12},
      {"POST / HTTP/1.1\r\nContent-Length: -1", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 12a", 0},
      {"POST / HTTP/1.1\r\nContent-Length:", 0},
      {"POST / HTTP/1.1\r\nContent-Length: +", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", 0},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 7", 0},  // the first decides
      {"POST / HTTP/1.1\r\nContent-Length: \t 9 \xC2\xA0", 9},            // Unicode blanks trimmed
      {"content-length: 3", 3},                                             // the request line counts too
  };
  const std::string more(40, 'b');
  for (const Case& c : cases) {
    Result<HttpRequest> request = assemble(c.head + "\r\n\r\n" + more);
    if (!c.body) {
      ASSERT_FALSE(request.ok()) << c.head;
      EXPECT_EQ(request.error().full(), "request too large") << c.head;
      continue;
    }
    ASSERT_TRUE(request.ok()) << c.head << ": " << request.error().full();
    EXPECT_EQ(request->body, more.substr(0, *c.body)) << c.head;
  }
}

TEST(RequestLines, HeaderLinesAreSplitTrimmedAndLowerCased) {
  EXPECT_EQ(split_header_line("  X-Velmora-Pelgrun-TOKEN  :  abc "),
            (std::pair<std::string, std::string>{"x-velmora-pelgrun-token", "abc"}));
  EXPECT_EQ(split_header_line("A: b: c"), (std::pair<std::string, std::string>{"a", "b: c"}));
  EXPECT_EQ(split_header_line(":"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(split_header_line("no colon here").has_value());
}

// Lines end at LF, with or without a CR before it, in a head of UTF-8 and in one read as its lossy
// text; a line without a colon is no header, and repeated names are all kept, the first one answering.
TEST(RequestAssembler, HeadLinesSplitAtLineFeedsAndKeepEveryHeader) {
  for (const char* path : {"/p", "/\xFF"}) {
    Result<HttpRequest> request = assemble(std::string("GET ") + path + " HTTP/1.1\r\nA: 1\njunk\r\na: 2\r\n\r\n");
    ASSERT_TRUE(request.ok()) << request.error().full();
    EXPECT_EQ(request->headers, (HeaderList{{"a", "1"}, {"a", "2"}})) << path;
    EXPECT_EQ(first_header(request->headers, "a"), "1");
  }
}

TEST(RequestAssembler, ReadsMethodPathHeadersAndExactlyTheAnnouncedBody) {
  Result<HttpRequest> request = assemble("POST\t/enable  HTTP/1.1\r\nContent-Length: 5\r\nX-A:  v \r\n\r\n0123456789");
  ASSERT_TRUE(request.ok()) << request.error().full();
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/enable");
  EXPECT_EQ(request->body, "01234");
  EXPECT_EQ(first_header(request->headers, "x-a"), "v");
}

TEST(RequestAssembler, MethodAloneGivesAnEmptyPath) {
  Result<HttpRequest> request = assemble("GET\r\n\r\n");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, "");
}

TEST(RequestAssembler, ByteAtATimeWithTheBlankLineSplitOverReads) {
  const std::string bytes = "GET /status HTTP/1.1\r\nA: b\r\n\r\n";
  const RequestReaderSettings settings = quick_settings();
  RequestAssembler assembler(settings);
  Result<bool> complete = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_FALSE(*complete) << "complete before byte " << i;
    complete = feed_all(assembler, bytes.substr(i, 1));
    ASSERT_TRUE(complete.ok()) << complete.error().full();
  }
  ASSERT_TRUE(*complete);
  Result<HttpRequest> request = assembler.take();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->path, "/status");
}

TEST(RequestAssembler, UnfinishedAndRefusedRequests) {
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"GET /status HTTP/1.1\r\n", "incomplete"},                           // no blank line yet
      {"GET /status HTTP/1.1\nA: b\n\n", "incomplete"},                     // LF alone never ends the head
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "incomplete"},  // body still to come
      {"\r\n\r\n", "missing request line"},
      {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "request too large"},  // body over the cap
  };
  for (const Case& c : cases) {
    Result<HttpRequest> request = assemble(c.bytes);
    ASSERT_FALSE(request.ok()) << c.bytes;
    EXPECT_EQ(request.error().full(), c.outcome) << c.bytes;
  }
}

// Header lines of `size` bytes each (line end not counted).
std::string header_lines(size_t count, size_t size = 4) {
  std::string lines;
  for (size_t i = 0; i < count; ++i) lines += "X" + std::string(size - 3, 'a') + ": \r\n";
  return lines;
}

TEST(RequestAssembler, HeadCapsHoldAtTheirEdges) {
  RequestReaderSettings settings = quick_settings();
  ASSERT_EQ(settings.header_limit, 100u);
  ASSERT_EQ(settings.line_limit, 8192u);
  ASSERT_EQ(settings.head_limit, 1048576u);
  // The line and count caps keep a head under the 1 MiB limit; a smaller one shows its edge.
  settings.head_limit = 65536;
  const std::string line = "GET /status HTTP/1.1\r\n";
  // Exactly the head limit without the blank line, in lines of at most the line limit.
  std::string full_head = line + header_lines(7, 8192);
  full_head += "X: " + std::string(settings.head_limit - full_head.size() - 3, 'a');
  ASSERT_EQ(full_head.size(), settings.head_limit);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // fed in turn
    bool accepted;
  };
  const Case cases[] = {
      {"100 headers", {line + header_lines(100) + "\r\n"}, true},
      {"101 headers", {line + header_lines(101) + "\r\n"}, false},
      {"100 headers, the head ending in LF", {line + header_lines(99) + "A: 1\n\r\n\r\n"}, true},
      {"lines without a colon count too", {line + header_lines(100) + "junk\r\n\r\n"}, false},
      {"a line of the line limit", {line + header_lines(1, 8192) + "\r\n"}, true},
      {"a line of one byte more", {line + header_lines(1, 8193) + "\r\n"}, false},
      {"a request line of one byte more", {"GET /" + std::string(8188, 'a') + "\r\n\r\n"}, false},
      {"a line at the limit, its CR still to come", {line + "X: " + std::string(8189, 'a') + "\r", "\n\r\n"}, true},
      {"a line one byte over, never ended", {line + "X: " + std::string(8190, 'a')}, false},
      {"a line one byte over in byte-long pieces", {line + "X: " + std::string(8189, 'a'), "a", "\r"}, false},
      {"the head limit without the blank line is read further", {full_head, "\r\n\r\n"}, true},
      {"one byte more without it ends the request", {full_head, "b"}, false},
  };
  for (const Case& c : cases) {
    RequestAssembler assembler(settings);
    Result<bool> complete = false;
    for (const std::string& piece : c.pieces)
      if (complete.ok()) complete = feed_all(assembler, piece);
    if (c.accepted) {
      ASSERT_TRUE(complete.ok()) << c.name << ": " << complete.error().full();
      EXPECT_TRUE(*complete) << c.name;
      EXPECT_TRUE(assembler.take().ok()) << c.name;
    } else {
      ASSERT_FALSE(complete.ok()) << c.name;
      EXPECT_EQ(complete.error().full(), "request too large") << c.name;
    }
  }
}

// A head of many short lines is refused after its first hundred, long before the rest is kept or
// split.
TEST(RequestAssembler, AHeadOfManyShortLinesIsRefusedEarly) {
  const RequestReaderSettings settings = quick_settings();
  RequestAssembler assembler(settings);
  std::string flood = "GET / HTTP/1.1\r\n";
  while (flood.size() < (1u << 20)) flood += "a:\r\n";
  Result<size_t> taken = assembler.feed(flood);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().full(), "request too large");
  EXPECT_LT(assembler.buffered(), 1024u);
}

// The head is shown whole before any of its body is taken; the body follows in the next feed.
TEST(RequestAssembler, TheHeadEndsInsideAReadAndItsBodyWaits) {
  const RequestReaderSettings settings = quick_settings();
  RequestAssembler assembler(settings);
  const std::string head = "POST /x HTTP/1.1\r\n  X-Token \t: \xC2\xA0 abc \r\nx-token: second\r\nContent-Length: 5\r\n\r\n";
  Result<size_t> taken = assembler.feed(head + "01234extra");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, head.size());
  ASSERT_TRUE(assembler.head_complete());
  EXPECT_EQ(assembler.buffered(), head.size());
  EXPECT_EQ(assembler.head().header("x-token"), "abc");
  EXPECT_EQ(assembler.head().header("content-length"), "5");
  EXPECT_FALSE(assembler.head().header("x-missing").has_value());
  EXPECT_FALSE(assembler.head().header("post /x http/1.1\r\n  x-token").has_value());
  ASSERT_TRUE(assembler.feed("01234extra").ok());
  ASSERT_TRUE(assembler.complete());
  Result<HttpRequest> request = assembler.take();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->body, "01234");
  EXPECT_EQ(request->headers,
            (HeaderList{{"x-token", "abc"}, {"x-token", "second"}, {"content-length", "5"}}));
}

// A head that is not UTF-8 is read as its lossy text, as before.
TEST(RequestAssembler, AHeadThatIsNotUtf8IsReadAsItsLossyText) {
  Result<HttpRequest> request = assemble("GET /\xFF HTTP/1.1\r\nA\xFE: b\xC3\r\nC: d\r\n\r\n");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->path, "/\xEF\xBF\xBD");
  EXPECT_EQ(request->headers, (HeaderList{{"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}, {"c", "d"}}));
}

TEST(RequestAssembler, BodyLimitIsInclusiveAtOneMebibyte) {
  struct Case {
    size_t length;
    bool accepted;
  };
  const Case cases[] = {{1048576, true}, {1048577, false}};
  for (const Case& c : cases) {
    std::string body(c.length, 'b');
    Result<HttpRequest> request =
        assemble("POST /peers HTTP/1.1\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" + body);
    ASSERT_EQ(request.ok(), c.accepted) << c.length;
    if (c.accepted) EXPECT_EQ(request->body, body);
    else EXPECT_EQ(request.error().full(), "request too large");
  }
}

TEST(ReplyWriter, HeadCarriesTheReasonLengthAndClose) {
  SocketPair pair;
  ASSERT_TRUE(write_json_reply(pair.server, 401, R"({"error":"unauthorized"})").ok());
  ::shutdown(pair.server, SHUT_WR);
  std::string got;
  char buffer[512];
  ssize_t n;
  while ((n = ::recv(pair.client, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got,
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
            "Connection: close\r\n\r\n{\"error\":\"unauthorized\"}");
  EXPECT_EQ(http_reason(200), "OK");
  EXPECT_EQ(http_reason(404), "Not Found");
  EXPECT_EQ(http_reason(500), "Internal Server Error");
  EXPECT_EQ(http_reason(418), "Error");
}

}  // namespace
}  // namespace velmora::service
