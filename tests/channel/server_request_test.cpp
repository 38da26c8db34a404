// Plain HTTP requests: handed to RequestReceived, answered only by its handlers, POST
// bodies read beside the accept loop when frames are gathered.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "channel/TarvoRequestEventArgs.h"
#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

using RequestRecord = std::shared_ptr<const TarvoRequestEventArgs>;

// Sends plain HTTP requests over raw sockets and checks both the record handed to the handler and
// the bytes that come back. Answering starts a server whose handler logs each record with its
// thread and then answers it; Exchange sends one request and collects the reply until the
// connection ends. Tests that need no handler, a blocking one or a throwing one set up their own
// server. Most cases depend on whether frames are gathered, since that decides if a POST body is
// read.
struct Seen {
  RequestRecord record;
  std::thread::id thread;
};

// A server whose RequestReceived handler keeps every record and answers it with 201 and
// "answered " + the record's body (or "none").
struct Answering {
  explicit Answering(bool gatherFrames) : server(MakeServer(gatherFrames)) {
    // The lambda shares ownership of the collector, which its member initializer has already
    // created when this body runs.
    server->RequestReceived += [log = requests](TarvoServer&, const RequestRecord& r) {
      // Logged before the response is closed, so a client that has its answer can count on the
      // record being there.
      log->Add({r, std::this_thread::get_id()});
      r->Response()->SetStatusCode(201);
      r->Response()->AddHeader("X-Answered-By", "handler");
      // An absent body gives "answered none", an empty one just "answered " with nothing after it.
      r->Response()->CloseAsync("answered " + r->RequestBody().value_or("none"));
    };
    port = StartServer(*server);
  }

  std::shared_ptr<TarvoServer> server;
  std::shared_ptr<Collector<Seen>> requests = std::make_shared<Collector<Seen>>();
  std::uint16_t port = 0;
};

// Sends one request and reads what comes back until the server ends the connection.
std::string Exchange(std::uint16_t port, const std::string& request) {
  auto peer = RawWebSocket::ConnectTcp(port);
  // The marker texts keep a failed connection or send apart from an empty answer, which one test
  // expects.
  if (!peer) return "<no connection>";
  if (!peer->SendRaw(request)) return "<not sent>";
  return peer->ReadToEnd();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping hits count as well: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ServerRequestTest, AGetIsHandedOnWithoutBodyAndOnlyTheHandlerAnswers) {
  Answering a(true);
  const std::string answer = Exchange(
      a.port, "GET /path/page?name=value&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: yes\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
  EXPECT_NE(answer.find("X-Answered-By: handler"), std::string::npos) << answer;
  // "answered none" is 13 characters long, so the body must be the very end of the answer.
  EXPECT_EQ(answer.substr(answer.size() - 13), "answered none") << answer;
  // A second status line would mean that something besides the handler had answered.
  EXPECT_EQ(Count(answer, "HTTP/1.1"), 1u) << answer;

  a.requests->WaitForCount(1, "the request record");
  const RequestRecord r = a.requests->Items().front().record;
  ASSERT_NE(r->RequestURL(), nullptr);
  EXPECT_EQ(r->RequestURL()->PathAndQuery(), "/path/page?name=value&x=1");
  EXPECT_EQ(r->RequestMethod(), "GET");
  EXPECT_EQ(r->RequestBody(), std::nullopt);
  ASSERT_NE(r->RequestHeaders(), nullptr);
  // Sent as X-Test and looked up in lower case, since header names ignore case.
  EXPECT_EQ(r->RequestHeaders()->Get("x-test"), "yes");
  ASSERT_NE(r->QueryString(), nullptr);
  EXPECT_EQ(r->QueryString()->Get("name"), "value");
  EXPECT_NE(r->Request(), nullptr);
  EXPECT_NE(r->Response(), nullptr);
  EXPECT_EQ(r->ClientIP(), "127.0.0.1");
}

TEST(ServerRequestTest, APostBodyIsReadOnlyForAnExactPostWithFramesGathered) {
  struct Case {
    const char* name;
    bool gatherFrames;
    std::string request;
    std::optional<std::string> body;
  };
  // An unread body is nullopt, whereas a POST of length 0 yields an empty string. With iso-8859-1
  // the single byte E9 becomes C3 A9. Without a charset the bytes are taken as UTF-8, so the valid
  // C3 A9 stays and the lone C3 at the end becomes U+FFFD.
  const Case cases[] = {
      {"POST gathered", true,
       "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 7\r\n\r\nh\xC3\xA9llo!",
       "h\xC3\xA9llo!"},
      {"POST in a declared charset", true,
       "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Length: 3\r\n\r\nd\xE9j",
       "d\xC3\xA9j"},
      {"POST without charset", true,
       "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n\xC3\xA9t\xC3",
       "\xC3\xA9t\xEF\xBF\xBD"},
      {"POST without body", true,
       "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"POST not gathered", false,
       "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody", std::nullopt},
      {"lower-case post", true,
       "post /in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so the front of its log is this case's record.
    Answering a(c.gatherFrames);
    const std::string answer = Exchange(a.port, c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
    a.requests->WaitForCount(1, "the request record");
    const RequestRecord r = a.requests->Items().front().record;
    EXPECT_EQ(r->RequestBody(), c.body);
    // Each method in the table has four letters; the lower-case one must be handed on unchanged.
    EXPECT_EQ(r->RequestMethod(), c.request.substr(0, 4));
    // The handler must run on a server thread, not on the one that sent the request.
    EXPECT_NE(a.requests->Items().front().thread, std::this_thread::get_id());
  }
}

TEST(ServerRequestTest, APostBodyIsReadBesideTheAcceptLoop) {
  auto server = MakeServer(true);
  // A promise can be set only once, which suffices because the test sends a single GET.
  auto getSeen = std::make_shared<std::promise<void>>();
  std::shared_future<void> getHandled = getSeen->get_future().share();
  std::atomic<bool> postSawGet{false};
  server->RequestReceived += [&, getSeen, getHandled](TarvoServer&, const RequestRecord& r) {
    if (r->RequestMethod() == "GET") {
      getSeen->set_value();
    } else {
      // Were this raised on the accept loop, the GET could never arrive.
      postSawGet = getHandled.wait_for(kBound) == std::future_status::ready;
    }
    r->Response()->CloseAsync("ok");
  };
  const std::uint16_t port = StartServer(*server);

  auto post = RawWebSocket::ConnectTcp(port);
  ASSERT_TRUE(post);
  ASSERT_TRUE(post->SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi"));
  // Returns only when the GET's connection has ended, while the POST's handler may still be
  // waiting for this very request.
  EXPECT_NE(Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("ok"),
            std::string::npos);
  EXPECT_NE(post->ReadToEnd().find("ok"), std::string::npos);
  // The POST's handler stores the flag before it closes its response, so the value is final once
  // that answer has been read.
  EXPECT_TRUE(postSawGet.load());
}

TEST(ServerRequestTest, ARequestThatNobodyHandlesIsClosedWithoutAnAnswer) {
  struct Case {
    const char* name;
    bool gatherFrames;
    std::string request;
  };
  const Case cases[] = {
      {"GET", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"POST not gathered", false,
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi"},
      {"POST gathered", true, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(c.gatherFrames);
    const std::uint16_t port = StartServer(*server);
    // Exactly no bytes: the server ends the connection without even an error status.
    EXPECT_EQ(Exchange(port, c.request), "");
  }
}

TEST(ServerRequestTest, AFailingRequestHandlerAbandonsOnlyItsRequest) {
  // Both modes are tried because a gathered POST is read beside the accept loop, so the exception
  // surfaces in a different place.
  for (bool gatherFrames : {false, true}) {
    SCOPED_TRACE(gatherFrames ? "gathered" : "apart");
    auto server = MakeServer(gatherFrames);
    std::atomic<int> calls{0};
    server->RequestReceived += [&calls](TarvoServer&, const RequestRecord& r) {
      // Throws before touching the response, so the first request is left without an answer from
      // the handler. Later calls answer normally.
      if (calls++ == 0) throw std::runtime_error("request handler failed");
      r->Response()->CloseAsync("second");
    };
    EchoReplies(*server);
    const std::uint16_t port = StartServer(*server);
    auto first = RawWebSocket::ConnectTcp(port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    // The POST must reach the handler first. If the GET were sent at once, it could become call 0
    // and get the exception instead.
    Eventually([&] { return calls.load() > 0; }, "the first request's handler");
    ASSERT_EQ(calls.load(), 1);
    EXPECT_NE(Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("second"),
              std::string::npos);
    // After the failed and the answered request, the same port must still serve.
    ExpectServes(port);
  }
}

}  // namespace
}  // namespace ft::test
