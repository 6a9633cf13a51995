/*
 * Runs HttpClient against a server on this machine, in its two forms: send returns the whole body,
 * stream hands the body to handlers and returns only the head. The fixture registers the routes
 * for each test, and get() prepares a request to one of them. A status such as 404 is still a
 * successful result; refused, failed, timed-out and cancelled transfers come back as errors, which
 * the tests tell apart by their text. Route handlers run on the server's side while the test waits
 * in the client, so the counter and the flag they share with the test are atomic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/loopback_server.h"

namespace corvel::support {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Ten times the 1000 bytes that /stream writes at once, so the body can't go out in a single
// write.
constexpr std::size_t kStreamLength = 10'000;

// 1000 % 26 is 12, so each block of 1000 bytes starts on another letter than the one before it,
// and a lost or swapped block changes the text.
std::string stream_body() {
  std::string body;
  for (std::size_t i = 0; i < kStreamLength; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so a handler still waiting in /stall lets go and
  // doesn't hold up the server's shutdown.
  ~HttpClientTest() override { released_ = true; }

  // The limit of ten seconds keeps a hung transfer from blocking the whole run; tests about
  // timeouts set their own.
  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = server_.base_url() + path;
    request.timeout = 10s;
    return request;
  }

  // Called while the server member is being constructed, so it may touch only members declared
  // before that one.
  void routes(httplib::Server& server) {
    server.Get("/hello", [this](const httplib::Request&, httplib::Response& response) {
      ++hello_hits_;
      response.set_header("X-Custom", "Value");
      response.set_content("hello world", "text/plain");
    });
    // Returns what the server saw: method and two request headers as response headers, the body as
    // the body. Tests can then check a request from its answer.
    const auto echo = [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("X-Method", request.method);
      response.set_header("X-Agent", request.get_header_value("User-Agent"));
      response.set_header("X-Test", request.get_header_value("X-Test"));
      response.set_content(request.body, "application/octet-stream");
    };
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Patch("/echo", echo);
    server.Delete("/echo", echo);
    server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("no such thing", "text/plain");
    });
    // The target comes from the query, so one route can point to any protocol.
    server.Get("/redirect-to", [](const httplib::Request& request, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", request.get_param_value("to"));
    });
    // Carries a body and a relative target, to show which of the two responses the client keeps.
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/hello");
      response.set_content("redirect body", "text/plain");
    });
    server.Get("/stream", [](const httplib::Request&, httplib::Response& response) {
      // The server calls the provider again with a higher offset until all the bytes are out. The
      // text is captured by value because the provider is used after this handler has returned.
      response.set_content_provider(
          kStreamLength, "text/plain",
          [body = stream_body()](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body.data() + offset, std::min<std::size_t>(length, 1000));
          });
    });
    // Ticks until the client goes away (bounded by 500 ticks).
    server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // The offset counts bytes already sent, so 500 ticks of 5 bytes end the stream at
            // 2500.
            if (offset >= 500 * 5) {
              sink.done();
              return true;
            }
            // 500 pauses of 10 ms make the whole stream last at least five seconds, longer than
            // the read timeout set in the last test.
            std::this_thread::sleep_for(10ms);
            return sink.write("tick\n", 5);
          });
    });
    // Answers only when the test ends (bounded by 5 s).
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!released_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      response.set_content("late", "text/plain");
    });
  }

  // These two stand before the server because its handlers use them: they are ready before it
  // starts and outlive it.
  std::atomic<int> hello_hits_{0};
  std::atomic<bool> released_{false};
  test::LoopbackServer server_{[this](httplib::Server& server) { routes(server); }};
  HttpClient client_;
};

TEST_F(HttpClientTest, SendReturnsStatusBodyAndHeadersWithLowerCaseNames) {
  const auto response = client_.send(get("/hello"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello world");
  EXPECT_EQ(response->content_length, 11u);
  // Names are stored in lower case, yet the lookup takes any case.
  EXPECT_EQ(response->header("X-CUSTOM"), "Value");
  for (const auto& header : response->headers) {
    for (const char c : header.first) EXPECT_FALSE(c >= 'A' && c <= 'Z') << header.first;
  }
  EXPECT_EQ(response->header("x-absent"), std::nullopt);
}

TEST_F(HttpClientTest, SendCarriesMethodBodyHeadersAndUserAgent) {
  // The length is given because the literal alone would end at its zero byte, leaving just "a".
  // The six bytes also include a line break and one that is not valid UTF-8.
  const std::string binary_body("a\0b\r\n\xff", 6);
  const struct {
    std::string method;
    std::string body;
  } cases[] = {
      {"POST", "{\"x\":1}"},
      {"POST", ""},
      {"POST", binary_body},
      {"PUT", "put body"},
      {"PATCH", "patch body"},
      {"DELETE", ""},
  };
  for (const auto& c : cases) {
    HttpRequest request = get("/echo");
    request.method = c.method;
    request.body = c.body;
    request.user_agent = "corvel-voice/0.11.1";
    request.headers = {{"X-Test", "yes"}};
    const auto response = client_.send(request);
    ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
    EXPECT_EQ(response->status, 200) << c.method;
    EXPECT_EQ(response->header("x-method"), c.method);
    EXPECT_EQ(response->header("x-agent"), "corvel-voice/0.11.1");
    EXPECT_EQ(response->header("x-test"), "yes");
    // Compared inside EXPECT_TRUE, so a failure prints the size instead of raw bytes.
    EXPECT_TRUE(response->body == c.body) << c.method << " body of " << c.body.size() << " bytes";
  }
}

TEST_F(HttpClientTest, HeadGivesTheLengthWithoutABody) {
  HttpRequest request = get("/hello");
  request.method = "HEAD";
  const auto response = client_.send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  // The length comes from the response header; no body arrived that could be counted.
  EXPECT_EQ(response->content_length, 11u);
}

TEST_F(HttpClientTest, StatusOutsideSuccessIsAResponseNotAnError) {
  const auto response = client_.send(get("/missing"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "no such thing");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  // Following drops everything of the redirect: its body, its status and its Location header.
  const struct {
    bool follow;
    int status;
    std::string body;
    std::optional<std::string> location;
  } cases[] = {
      {true, 200, "hello world", std::nullopt},  // the redirect's own body is not kept
      {false, 302, "redirect body", "/hello"},
  };
  for (const auto& c : cases) {
    HttpRequest request = get("/redirect");
    request.follow_redirects = c.follow;
    const auto response = client_.send(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, c.status) << c.follow;
    EXPECT_EQ(response->body, c.body) << c.follow;
    EXPECT_EQ(response->header("location"), c.location) << c.follow;
    // Only /hello sets this header, so it tells which of the two responses was kept.
    EXPECT_EQ(response->header("x-custom").has_value(), c.follow);
  }
}

TEST_F(HttpClientTest, RedirectsLeadOnlyToTheWebProtocols) {
  // The first case shows that the route itself works, so the other three fail because of their
  // protocol.
  const struct {
    std::string to;
    bool followed;
  } cases[] = {
      {server_.base_url() + "/hello", true},  // loopback http to loopback http: the test fakes
      {"file:///etc/hostname", false},
      {"ftp://127.0.0.1:9/file", false},
      {"gopher://127.0.0.1:9/", false},
  };
  for (const auto& c : cases) {
    HttpRequest request = get("/redirect-to?to=" + c.to);
    request.follow_redirects = true;
    const auto response = client_.send(request);
    EXPECT_EQ(response.ok() && response->status == 200 && response->body == "hello world",
              c.followed)
        << c.to;
    // Refused by protocol, not tried and failed.
    if (!c.followed) {
      ASSERT_FALSE(response.ok()) << c.to;
      // libcurl's text for a protocol that isn't allowed; a connection tried and lost would read
      // differently.
      EXPECT_THAT(response.error(), HasSubstr("disabled")) << c.to;
    }
  }
}

TEST_F(HttpClientTest, StreamHandsOverTheHeadFirstThenEveryChunkInOrder) {
  std::vector<std::string> calls;
  std::string received;
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpResponse& head) {
    calls.push_back("head");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length, kStreamLength);
    EXPECT_EQ(head.header("content-type"), "text/plain");
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // Neighbouring chunks are logged as one entry, since their number depends on how the bytes
    // arrive. A head reported again after the data would add a third entry.
    if (calls.back() != "data") calls.push_back("data");
    received.append(chunk);
    return true;
  };
  const auto head = client_.stream(get("/stream"), handlers);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(calls, (std::vector<std::string>{"head", "data"}));
  // EXPECT_TRUE keeps a mismatch from printing both bodies of 10,000 characters.
  EXPECT_TRUE(received == stream_body());
  EXPECT_EQ(head->status, 200);
  // The body went to the handler, so the returned head holds none of it.
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->content_length, kStreamLength);
}

TEST_F(HttpClientTest, HandlerThatDeclinesEndsTheStreamAsCancelled) {
  const struct {
    const char* name;
    bool accept_head;
    int expected_chunks;
  } cases[] = {
      {"head declined", false, 0},
      {"first chunk declined", true, 1},
  };
  // The exact count shows that no chunk follows a refusal: none after a declined head, one when
  // the first chunk itself is declined.
  for (const auto& c : cases) {
    int chunks = 0;
    StreamHandlers handlers;
    handlers.on_head = [&](const HttpResponse&) { return c.accept_head; };
    handlers.on_data = [&](std::string_view) {
      ++chunks;
      return false;
    };
    const auto head = client_.stream(get("/stream"), handlers);
    ASSERT_FALSE(head.ok()) << c.name;
    EXPECT_EQ(head.error(), kCancelledText) << c.name;
    EXPECT_EQ(chunks, c.expected_chunks) << c.name;
  }
}

TEST_F(HttpClientTest, HeadDeclinedForAnEmptyBodyIsCancelledToo) {
  HttpRequest request = get("/hello");
  // An answer to HEAD has no body, so no data call comes after the head. The refusal has to count
  // by itself instead of taking effect at the first chunk.
  request.method = "HEAD";
  StreamHandlers handlers;
  handlers.on_head = [](const HttpResponse&) { return false; };
  const auto head = client_.stream(request, handlers);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error(), kCancelledText);
}

TEST_F(HttpClientTest, CancelFlagSetFromAnotherThreadEndsARunningStream) {
  CancelFlag cancel{false};
  std::promise<void> first_chunk;
  bool first = true;
  StreamHandlers handlers;
  handlers.on_data = [&](std::string_view) {
    // A promise can be set only once and throws the second time, while this handler runs for every
    // chunk.
    if (std::exchange(first, false)) first_chunk.set_value();
    return true;
  };
  // Filled by the transfer thread and read only after join, so it needs no lock.
  std::optional<Result<HttpResponse>> result;
  std::thread transfer([&] { result.emplace(client_.stream(get("/slow"), handlers, &cancel)); });
  // Waits until data flows, so the flag meets a running transfer and not one that has yet to
  // start. The wait is bounded in case no chunk ever comes.
  const bool started = first_chunk.get_future().wait_for(5s) == std::future_status::ready;
  cancel = true;
  transfer.join();
  // Checked only after join: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable would end the program.
  ASSERT_TRUE(started);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), kCancelledText);
}

TEST_F(HttpClientTest, CancelFlagAlreadySetSendsNothing) {
  CancelFlag cancel{true};
  const auto response = client_.send(get("/hello"), &cancel);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), kCancelledText);
  // The error alone could also come from a request that was sent and then dropped; the counter
  // shows that none reached the server.
  EXPECT_EQ(hello_hits_, 0);
}

TEST_F(HttpClientTest, UnreachableServerGivesLibcurlsDescription) {
  std::string url;
  {
    // Starts and stops a server just to learn a port on which nothing listens any more.
    test::LoopbackServer gone([](httplib::Server&) {});
    url = gone.base_url() + "/hello";
  }
  HttpRequest request;
  request.url = url;
  request.timeout = 10s;
  const auto response = client_.send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), HasSubstr("Failed to connect"));
}

TEST_F(HttpClientTest, TimeoutEndsAStalledTransfer) {
  HttpRequest request = get("/stall");
  // /stall holds its answer for up to five seconds, so this limit runs out long before.
  request.timeout = 200ms;
  const auto response = client_.send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), HasSubstr("timed out"));
}

TEST_F(HttpClientTest, ReadTimeoutEndsAnAnswerThatStopsArrivingWhileTheWholeLimitStillRuns) {
  HttpRequest request = get("/stall");
  // Nothing arrives from /stall, so one second is enough to end it, while the limit of ten seconds
  // from get() is still running. The different error text tells which of the two ended the
  // transfer.
  request.read_timeout = 1s;
  const auto response = client_.send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), HasSubstr("too slow"));
}

TEST_F(HttpClientTest, ReadTimeoutLetsASlowButSteadyStreamFinish) {
  HttpRequest request = get("/slow");
  // The stream takes over five seconds, but a tick comes about every 10 ms. The read timeout must
  // therefore measure how slowly data arrives, not how long the transfer lasts.
  request.read_timeout = 1s;
  request.http1_only = true;
  request.tcp_keepalive = 30s;
  std::size_t received = 0;
  // The head handler may be left empty; the stream then goes on as if the head had been accepted.
  const auto head = client_.stream(request, {nullptr, [&](std::string_view chunk) {
                                               received += chunk.size();
                                               return true;
                                             }});
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(received, 500u * 5);
}

}  // namespace
}  // namespace corvel::support
