// The HTTP client against loopback servers: statuses, headers, bodies, redirects, broken and
// stalled servers, time-outs, streamed downloads with their limits, and the client's error texts.
#include "base/http_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback_server.h"
#include "tests/support/raw_tcp_server.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RawConnection;
using testing::RawTcpServer;
using testing::RecordedRequest;

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

HttpStreamLimits idle_after(std::chrono::milliseconds idle) {
  HttpStreamLimits limits;
  limits.idle_timeout = idle;
  return limits;
}

HttpStreamLimits at_most(uint64_t bytes) {
  HttpStreamLimits limits;
  limits.max_body_bytes = bytes;
  return limits;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A port on which nothing listens (bound once, then released).
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpClient, EveryStatusIsAReplyAndOnly400To599FailTheStatusCheck) {
  LoopbackServer server;
  server.on("GET", "/status/*", [](const RecordedRequest& request, httplib::Response& reply) {
    reply.status = std::stoi(request.path.substr(8));
    if (reply.status != 204) reply.set_content("body of " + request.path, "text/plain");
  });
  HttpClient client = make_client();
  struct Case {
    uint16_t status;
    std::string check;  // empty: the status check passes
  };
  const std::string base = server.url();
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {302, ""},  // no Location: nothing to follow, the 302 is the reply
      {399, ""},
      {401, "HTTP status client error (401 Unauthorized) for url (" + base + "/status/401)"},
      {404, "HTTP status client error (404 Not Found) for url (" + base + "/status/404)"},
      {418, "HTTP status client error (418 I'm a teapot) for url (" + base + "/status/418)"},
      {500, "HTTP status server error (500 Internal Server Error) for url (" + base + "/status/500)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (" + base + "/status/599)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto response = client.send(get(base + "/status/" + std::to_string(c.status)));
    ASSERT_TRUE(response.ok()) << response.error().full();
    EXPECT_EQ(response->status, c.status);
    if (c.status != 204) {
      EXPECT_EQ(response->body, "body of /status/" + std::to_string(c.status));
    }
    Status check = error_for_status(*response);
    if (c.check.empty()) {
      EXPECT_TRUE(check.ok());
    } else {
      ASSERT_FALSE(check.ok());
      EXPECT_EQ(check.error().full(), c.check);
    }
  }
}

TEST(HttpClient, SendsMethodQueryHeadersAndBodyAsGivenAndNoContentTypeOfItsOwn) {
  LoopbackServer server;
  server.on_any([](const RecordedRequest&, httplib::Response& reply) { reply.set_content("{}", "application/json"); });
  HttpClient client = make_client();

  HttpRequest json_post;
  json_post.method = "POST";
  json_post.url = server.url() + "/auth/login?source=desktop&x=%2F";
  json_post.headers = {{"content-type", "application/json"}, {"X-App-Device-Id", "device-1"}};
  json_post.body = R"({"email":"a@b.c"})";
  ASSERT_TRUE(client.send(json_post).ok());

  HttpRequest bare_delete;
  bare_delete.method = "DELETE";
  bare_delete.url = server.url() + "/remove-peer";
  bare_delete.body = std::string("raw\0bytes", 9);
  ASSERT_TRUE(client.send(bare_delete).ok());

  HttpRequest empty_post;
  empty_post.method = "POST";
  empty_post.url = server.url() + "/disable";
  ASSERT_TRUE(client.send(empty_post).ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/auth/login");
  EXPECT_EQ(requests[0].query, "source=desktop&x=%2F");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("x-app-device-id"), "device-1");
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.c"})");
  EXPECT_FALSE(requests[0].header("User-Agent").has_value());

  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, std::string("raw\0bytes", 9));
  EXPECT_FALSE(requests[1].header("Content-Type").has_value());  // not libcurl's form encoding
  EXPECT_FALSE(requests[1].header("Expect").has_value());

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].header("Content-Length"), "0");
  EXPECT_EQ(requests[2].body, "");
}

TEST(HttpClient, KeepsHeaderOrderBothWaysAndFindsReplyHeadersWithoutRegardToCase) {
  RawTcpServer server([](RawConnection& connection) {
    if (connection.read_request().empty()) return;
    connection.send(
        "HTTP/1.1 200 OK\r\nZ-Last: 1\r\nSet-Cookie: a=1\r\nA-First: 2\r\nset-cookie: b=2\r\n"
        "X-Folded: one\r\n  two\r\nContent-Length: 2\r\n\r\nhi");
  });
  HttpClient client = make_client();
  HttpRequest request = get(server.url() + "/order");
  request.headers = {{"X-Zeta", "1"}, {"Authorization", "Bearer t"}, {"X-Alpha", "2"}, {"X-Empty", ""}};
  auto response = client.send(request);
  ASSERT_TRUE(response.ok()) << response.error().full();

  std::string wire = server.requests().at(0);
  size_t zeta = wire.find("X-Zeta: 1\r\n"), auth = wire.find("Authorization: Bearer t\r\n"),
         alpha = wire.find("X-Alpha: 2\r\n"), empty = wire.find("X-Empty:");
  ASSERT_NE(zeta, std::string::npos);
  ASSERT_NE(empty, std::string::npos);
  EXPECT_LT(zeta, auth);
  EXPECT_LT(auth, alpha);
  EXPECT_LT(alpha, empty);
  EXPECT_EQ(wire.find("User-Agent"), std::string::npos);

  std::vector<std::string> names;
  for (const auto& header : response->headers) names.push_back(header.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z-Last", "Set-Cookie", "A-First", "set-cookie", "X-Folded",
                                             "Content-Length"}));
  EXPECT_EQ(response->headers.find("a-first"), "2");
  EXPECT_EQ(response->headers.find_all("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(response->headers.find("x-folded"), "one two");
  EXPECT_FALSE(response->headers.contains("missing"));
  EXPECT_EQ(response->body, "hi");
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalUrl) {
  LoopbackServer server;
  server.on("*", "/hop/*", [&](const RecordedRequest& request, httplib::Response& reply) {
    int n = std::stoi(request.path.substr(5));
    reply.set_redirect(n == 0 ? "/final" : "/hop/" + std::to_string(n - 1), 302);
  });
  server.on("POST", "/see-other", [](const RecordedRequest&, httplib::Response& reply) {
    reply.set_redirect("/final", 303);
  });
  server.on("*", "/final", [](const RecordedRequest& request, httplib::Response& reply) {
    reply.set_content(request.method, "text/plain");
  });
  HttpClient client = make_client();

  auto response = client.send(get(server.url() + "/hop/9"));  // ten redirects: the most that is followed
  ASSERT_TRUE(response.ok()) << response.error().full();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->url, server.url() + "/final");

  HttpRequest post;
  post.method = "POST";
  post.url = server.url() + "/see-other";
  post.body = "x";
  auto after_post = client.send(post);
  ASSERT_TRUE(after_post.ok());
  EXPECT_EQ(after_post->body, "GET");

  auto too_many = client.send(get(server.url() + "/hop/10"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_TRUE(too_many.error().message().starts_with("error sending request for url (" + server.url() + "/"))
      << too_many.error().full();
}

TEST(HttpClient, BodyOfAFollowedRedirectNeverReachesTheCaller) {
  RawTcpServer server([](RawConnection& connection) {
    for (std::string request = connection.read_request(); !request.empty(); request = connection.read_request()) {
      if (request.starts_with("GET /start ")) {
        connection.send("HTTP/1.1 302 Found\r\nLocation: /next\r\nX-Hop: 1\r\nContent-Length: 9\r\n\r\nredirect!");
      } else {
        connection.send("HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 5\r\n\r\nfinal");
      }
    }
  });
  HttpClient client = make_client();
  std::vector<uint16_t> heads;
  std::string body;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponseHead& head) {
    heads.push_back(head.status);
    EXPECT_TRUE(head.headers.contains("x-final"));
    EXPECT_FALSE(head.headers.contains("x-hop"));
    return ok_status();
  };
  sink.on_data = [&](std::string_view data) {
    body.append(data);
    return ok_status();
  };
  auto result = client.stream(get(server.url() + "/start"), sink);
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(heads, std::vector<uint16_t>{200});
  EXPECT_EQ(body, "final");
  EXPECT_EQ(result->head.url, server.url() + "/next");
}

TEST(HttpClient, FailureBelowAReplyReadsAsSendingErrorWithTheDetailBelow) {
  HttpClient client = make_client();
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/status";
  auto refused = client.send(get(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + url + ")");
  ASSERT_EQ(refused.error().chain().size(), 2u);
  EXPECT_FALSE(refused.error().chain()[1].empty());

  RawTcpServer hangs_up([](RawConnection& connection) {
    connection.read_request();
    connection.close();
  });
  auto closed = client.send(get(hangs_up.url() + "/status"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "error sending request for url (" + hangs_up.url() + "/status)");
}

TEST(HttpClient, ReplyCutOffMidBodyIsABodyError) {
  RawTcpServer server([](RawConnection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    connection.close();
  });
  HttpClient client = make_client();
  auto response = client.send(get(server.url() + "/file"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "error reading response body for url (" + server.url() + "/file)");
}

TEST(HttpClient, TimeOutBoundsTheWholeExchange) {
  RawTcpServer silent([](RawConnection& connection) {
    connection.read_request();
    connection.wait_for_stop(10s);
  });
  RawTcpServer stalls_in_body([](RawConnection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    connection.wait_for_stop(10s);
  });

  HttpClient client = make_client();
  HttpRequest request = get(silent.url() + "/slow");
  request.timeout = 150ms;
  auto before_head = client.send(request);
  ASSERT_FALSE(before_head.ok());
  EXPECT_EQ(before_head.error().message(), "error sending request for url (" + silent.url() + "/slow)");
  EXPECT_NE(before_head.error().full().find("timed out"), std::string::npos) << before_head.error().full();

  // The time-out must come after the head arrived, which a loaded machine can delay past any fixed
  // time: an exchange that timed out before the head is sent again with twice the time-out.
  const std::string before_head_text = "error sending request for url (" + stalls_in_body.url() + "/slow)";
  std::string in_body_text = before_head_text;
  for (auto timeout = 150ms; in_body_text == before_head_text && timeout <= 9600ms; timeout *= 2) {
    HttpClientOptions options;
    options.timeout = timeout;
    HttpClient with_default = make_client(options);
    auto in_body = with_default.send(get(stalls_in_body.url() + "/slow"));
    ASSERT_FALSE(in_body.ok());
    in_body_text = in_body.error().message();
  }
  EXPECT_EQ(in_body_text, "error reading response body for url (" + stalls_in_body.url() + "/slow)");
}

TEST(HttpClient, ErrorTextsLeaveOutCredentialsAndQuery) {
  int port = closed_port();
  HttpClient client = make_client();
  auto response = client.send(get("http://user:secret@127.0.0.1:" + std::to_string(port) +
                                  "/bucket/file?X-Amz-Signature=abc&token=t"));
  ASSERT_FALSE(response.ok());
  std::string full = response.error().full();
  EXPECT_EQ(response.error().message(),
            "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/bucket/file)");
  EXPECT_EQ(full.find("secret"), std::string::npos);
  EXPECT_EQ(full.find("Signature"), std::string::npos);

  const std::pair<std::string, std::string> cases[] = {
      {"https://host/a/b", "https://host/a/b"},
      {"https://host/a?sig=1#frag", "https://host/a"},
      {"https://user@host:8443/x", "https://host:8443/x"},
      {"https://u:p@w@host", "https://host"},
      {"https://host/path@with-at?q", "https://host/path@with-at"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_display(url), shown) << url;
}

TEST(HttpClient, DecodesJsonBodiesOrNamesTheUrl) {
  LoopbackServer server;
  server.reply("GET", "/ok", 200, R"({"peerCount":2})");
  server.reply("GET", "/text", 200, "<html>", "text/html");
  server.reply("GET", "/empty", 500, "", "application/json");
  HttpClient client = make_client();

  auto ok = client.send(get(server.url() + "/ok"));
  ASSERT_TRUE(ok.ok());
  auto json = decode_json_body(*ok);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["peerCount"], 2);

  server.reply("GET", "/deep", 200, std::string(60000, '[') + std::string(60000, ']'));
  auto deep = client.send(get(server.url() + "/deep"));
  ASSERT_TRUE(deep.ok());
  auto refused = decode_json_body(*deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "error decoding response body for url (" + server.url() +
                                        "/deep): nesting deeper than 512 levels at line 1 column 513");

  for (std::string path : {"/text", "/empty"}) {
    auto response = client.send(get(server.url() + path));
    ASSERT_TRUE(response.ok());
    auto decoded = decode_json_body(*response);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "error decoding response body for url (" + server.url() + path + ")");
    EXPECT_EQ(decoded.error().chain().size(), 2u);
  }
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  LoopbackServer server;
  HttpClient client = make_client();
  HttpRequest request = get(server.url() + "/x");
  request.headers = {{"X-Token", "abc\r\nX-Injected: 1"}};
  auto response = client.send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "builder error for url (" + server.url() + "/x)");
  EXPECT_EQ(response.error().full().find("abc"), std::string::npos);  // the value itself is never shown

  request.headers = {};
  request.method = "GET /other";
  EXPECT_FALSE(client.send(request).ok());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, HeadRequestsEndWithoutABody) {
  LoopbackServer server;
  server.reply("GET", "/asset", 200, "0123456789", "image/png");
  HttpClient client = make_client();
  HttpRequest request = get(server.url() + "/asset");
  request.method = "HEAD";
  auto response = client.send(request);
  ASSERT_TRUE(response.ok()) << response.error().full();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->headers.find("content-length"), "10");

  // With a body the request still ends at the reply head instead of waiting for a body.
  request.body = R"({"x":1})";
  request.timeout = 2000ms;
  auto with_body = client.send(request);
  ASSERT_TRUE(with_body.ok()) << with_body.error().full();
  EXPECT_EQ(with_body->status, 200);
  EXPECT_EQ(with_body->body, "");
}

TEST(HttpClient, ReusesConnectionsBetweenRequests) {
  RawTcpServer server([](RawConnection& connection) {
    while (!connection.read_request().empty()) {
      if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  });
  HttpClient client = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(get(server.url() + "/again")).ok());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connection_count(), 1u);

  // A second client has a pool of its own.
  HttpClient other = make_client();
  ASSERT_TRUE(other.send(get(server.url() + "/again")).ok());
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  LoopbackServer server;
  server.on("GET", "/echo/*", [](const RecordedRequest& request, httplib::Response& reply) {
    reply.set_content(request.path, "text/plain");
  });
  HttpClient client = make_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/echo/" + std::to_string(t) + "-" + std::to_string(i);
        auto response = client.send(get(server.url() + path));
        if (response.ok() && response->body == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 80);
}

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open((dir_ / "download.partial").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  std::string written() const { return testing::read_file(dir_ / "download.partial"); }

  testing::TempDir dir_;
  int fd_ = -1;
  HttpClient client_ = make_client();
};

TEST_F(HttpDownload, WritesTheBodyAndReportsHeadAndSize) {
  LoopbackServer server;
  std::string payload(300000, 'x');
  payload[12345] = '\0';
  server.reply("GET", "/big.bin", 200, payload, "application/octet-stream");
  auto result = client_.download_to_fd(get(server.url() + "/big.bin"), fd_);
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(result->head.status, 200);
  EXPECT_EQ(result->head.headers.find("content-type"), "application/octet-stream");
  EXPECT_EQ(result->body_bytes, payload.size());
  EXPECT_EQ(written(), payload);
}

TEST_F(HttpDownload, SizeCapStopsDeclaredAndUndeclaredBodies) {
  LoopbackServer server;
  server.reply("GET", "/declared", 200, std::string(64, 'a'), "text/plain");
  server.on("GET", "/chunked", [](const RecordedRequest&, httplib::Response& reply) {
    reply.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 8; ++i) sink.write("0123456789", 10);
      sink.done();
      return true;
    });
  });
  HttpStreamLimits cap = at_most(40);

  auto declared = client_.download_to_fd(get(server.url() + "/declared"), fd_, cap);
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error().full(),
            "error reading response body for url (" + server.url() + "/declared): response body is larger than 40 bytes");
  EXPECT_EQ(written(), "");

  auto chunked = client_.download_to_fd(get(server.url() + "/chunked"), fd_, cap);
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().message(), "error reading response body for url (" + server.url() + "/chunked)");
  EXPECT_LE(written().size(), 40u);

  auto exact = client_.download_to_fd(get(server.url() + "/declared"), fd_, at_most(64));
  EXPECT_TRUE(exact.ok());
}

TEST_F(HttpDownload, IdleTimeOutStopsAServerThatGoesQuiet) {
  RawTcpServer server([](RawConnection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes");
    connection.wait_for_stop(10s);
  });
  auto result = client_.download_to_fd(get(server.url() + "/quiet"), fd_, idle_after(120ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(),
            "error reading response body for url (" + server.url() + "/quiet): no data received for 120 ms");
  EXPECT_EQ(written(), "first bytes");
}

// A sink that keeps bytes back hears when the server pauses, with every byte so far delivered, and
// a failure to write them out ends the exchange with that failure, long before any time-out.
TEST_F(HttpDownload, ASinkIsToldWhenTheServerPausesAndItsFailureEndsTheExchange) {
  RawTcpServer server([](RawConnection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes");
    connection.wait_for_stop(10s);
  });
  std::string got, at_pause;
  HttpBodySink sink;
  sink.on_data = [&](std::string_view data) -> Status {
    got.append(data);
    return {};
  };
  sink.on_quiet = [&]() -> Status {
    if (got.empty()) return {};  // nothing kept back yet
    at_pause = got;
    return Error("kept bytes not written");
  };
  auto result = client_.stream(get(server.url() + "/pausing"), sink, idle_after(10s));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "kept bytes not written");
  EXPECT_EQ(at_pause, "first bytes");
}

TEST_F(HttpDownload, IdleTimeOutAlsoCoversAServerThatNeverAnswers) {
  RawTcpServer server([](RawConnection& connection) {
    connection.read_request();
    connection.wait_for_stop(10s);
  });
  auto result = client_.download_to_fd(get(server.url() + "/mute"), fd_, idle_after(120ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(),
            "error sending request for url (" + server.url() + "/mute): no data received for 120 ms");
}

TEST_F(HttpDownload, HeadCheckCanRefuseBeforeAnyByteIsWritten) {
  LoopbackServer server;
  server.reply("GET", "/missing.png", 404, "not here", "text/plain");
  int seen = 0;
  auto result = client_.download_to_fd(get(server.url() + "/missing.png"), fd_, {},
                                       [&](const HttpResponseHead& head) -> Status {
                                         ++seen;
                                         EXPECT_EQ(head.url, server.url() + "/missing.png");
                                         VEL_CHECK(error_for_status(head.status, head.url));
                                         return {};
                                       });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "HTTP status client error (404 Not Found) for url (" + server.url() + "/missing.png)");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(written(), "");
}

TEST_F(HttpDownload, WriteFailureOfTheSinkIsReturnedAsItIs) {
  LoopbackServer server;
  server.reply("GET", "/f", 200, "data", "text/plain");
  ::close(fd_);
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // writes fail with EBADF
  auto result = client_.download_to_fd(get(server.url() + "/f"), fd_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "write response body: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

sockaddr_storage address_of(const char* text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return storage;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
  v6->sin6_family = AF_INET6;
  return storage;
}

// libcurl is opened at the first request: a library that cannot be opened, or is not libcurl, fails
// every request of that client before anything is sent, with the reason below the builder error,
// and leaves other clients working.
TEST(HttpClientLibrary, ALibraryThatCannotServeFailsEveryRequestBeforeAnythingIsSent) {
  LoopbackServer server;
  server.reply("GET", "/status", 200, "fine", "text/plain");
  struct Case {
    const char* file;
    std::string reason_starts;
  };
  const Case cases[] = {
      {"libvelmora-absent-curl.so.4", "could not load libvelmora-absent-curl.so.4: "},
      {"libc.so.6", "libc.so.6 has no curl_global_init"},
  };
  for (const Case& c : cases) {
    HttpClientOptions options;
    options.curl_library_file = c.file;
    HttpClient client = make_client(options);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto sent = client.send(get(server.url() + "/status?token=secret"));
      ASSERT_FALSE(sent.ok()) << c.file;
      EXPECT_EQ(sent.error().message(), "builder error for url (" + server.url() + "/status)") << c.file;
      ASSERT_EQ(sent.error().chain().size(), 2u) << sent.error().full();
      EXPECT_TRUE(sent.error().chain()[1].starts_with(c.reason_starts)) << sent.error().full();
      EXPECT_EQ(sent.error().full().find("secret"), std::string::npos);
    }
  }
  EXPECT_TRUE(server.requests().empty());

  auto fine = make_client().send(get(server.url() + "/status"));
  ASSERT_TRUE(fine.ok()) << fine.error().full();
  EXPECT_EQ(fine->body, "fine");
}

TEST(HttpClientAddresses, PrivateNetworkRangesAreTold) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.255.0.9", true},   {"10.0.0.1", true},          {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},   {"192.168.1.1", true},       {"169.254.169.254", true},
      {"100.64.0.1", true},     {"100.128.0.1", false},  {"0.0.0.0", true},           {"224.0.0.251", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},     {"93.184.216.34", false},    {"::1", true},
      {"::", true},             {"fe80::1", true},       {"fd12:3456::1", true},      {"fc00::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.1.1", true}, {"::ffff:8.8.4.4", false}, {"ff02::1", true},
      {"2001:4860:4860::8888", false},
  };
  for (const Case& c : cases) {
    auto storage = address_of(c.address);
    EXPECT_EQ(is_private_network_address(reinterpret_cast<const sockaddr&>(storage)), c.is_private) << c.address;
  }
}

TEST(HttpClientAddresses, CredentialsAreCutFromUrls) {
  EXPECT_EQ(url_without_credentials("https://u:p@h.example:8/a?b=c#d"), "https://h.example:8/a?b=c#d");
  EXPECT_EQ(url_without_credentials("http://h/x@y"), "http://h/x@y");
  EXPECT_EQ(url_without_credentials("http://h?q=a@b"), "http://h?q=a@b");
  EXPECT_EQ(url_for_display("https://u:p@h/a?token=1"), "https://h/a");
}

// The filter sees the address of every connection, also the one a redirect leads to.
TEST(HttpClientAddresses, TheFilterJudgesEveryConnectionARedirectMakes) {
  LoopbackServer target;
  target.reply("GET", "/final", 200, "reached", "text/plain");
  LoopbackServer first;
  first.on("GET", "/hop", [&](const RecordedRequest&, httplib::Response& reply) {
    reply.set_redirect(target.url() + "/final", 302);
  });
  const uint16_t refused_port = static_cast<uint16_t>(target.port());
  HttpClient client = make_client();
  HttpRequest request = get(first.url() + "/hop");
  request.may_connect = [refused_port](const sockaddr& address) {
    return address.sa_family != AF_INET || ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) != refused_port;
  };
  auto refused = client.send(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(),
            "error sending request for url (" + target.url() + "/final): connection to this address is not allowed");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());

  request.may_connect = nullptr;  // the same exchange unfiltered reaches the target
  auto reached = client.send(request);
  ASSERT_TRUE(reached.ok()) << reached.error().full();
  EXPECT_EQ(reached->body, "reached");
}

}  // namespace
}  // namespace velmora
