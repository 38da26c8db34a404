/*
 * Drives a real HttpListener over loopback TCP with hand-written request bytes and checks both
 * sides: what the program gets from the context, and what the client reads back. Most tests follow
 * one path: take a getter with GetContextAsync, connect a raw client, send the request, await the
 * context, then answer or abort through its response. Requests that the listener answers by itself
 * (400, 404, 431) never reach a getter, which several tests prove by sending a good request
 * afterwards. Further groups cover prefixes, starting and stopping, and the upgrade to a
 * WebSocket.
 */
#include "platform/HttpListener.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/Timeouts.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/frame_codec.h"
#include "tests/support/raw_peer.h"

namespace ft {
namespace {

using namespace std::chrono_literals;
using namespace ft::test;

// A started listener on one prefix (port 0 unless the prefix names one).
struct Listening {
  // With port 0 the system picks a free port, so the real number is known only after Start;
  // reading LocalPorts earlier would not give one to connect to.
  explicit Listening(const std::string& prefix = "http://127.0.0.1:0/") {
    listener.AddPrefix(prefix);
    listener.Start();
    port = listener.LocalPorts().at(0);
  }
  HttpListener listener;
  std::uint16_t port = 0;
};

// Sends the bytes on a new connection and gives the whole answer (the listener ends every
// connection after its answer).
std::string Exchange(std::uint16_t port, std::string_view request) {
  // No getter is taken here, so this suits requests that the listener answers by itself. The
  // marker "<not sent>" keeps a failed connection or write apart from an empty answer.
  auto peer = RawWebSocket::ConnectTcp(port);
  if (!peer || !peer->SendRaw(request)) return "<not sent>";
  return peer->ReadToEnd();
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F may have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Without a line end, find gives npos and the whole text is returned, so an empty answer or "<not
// sent>" shows up unchanged in a failed comparison.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string BodyOf(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Restores a time limit that a test shortens.
class HeadTimeout {
 public:
  // The old limit is read in the initializer list, before the body overwrites it. The limit lives
  // outside this object, so it also applies to other listeners while the guard exists.
  explicit HeadTimeout(std::chrono::milliseconds limit) : saved_(detail::RequestHeadTimeout()) {
    detail::SetRequestHeadTimeout(limit);
  }
  // Runs as well when a failed ASSERT returns early, so a shortened limit does not leak into later
  // tests.
  ~HeadTimeout() { detail::SetRequestHeadTimeout(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

class HttpListenerRequests : public BoundedTest {};

TEST_F(HttpListenerRequests, DeliversAGetWithItsUrlHeadersQueryAndPeer) {
  Listening l("http://*:0/");  // every interface: an IPv4 peer still shows as IPv4
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(
      client &&
      client->SendRaw("GET /a/b?x=1&name=J%C3%BCrgen+M&flag HTTP/1.1\r\nHost: Example.test:8080\r\n"
                      "X-Custom: one\r\nx-custom: two\r\n\r\n"));
  auto context = Await(getting);
  const HttpListenerRequest& request = *context->Request();
  // Host and port come from the Host header, not from the socket: the URL says 8080 although the
  // client connected to l.port. The host is put in lower case, while the query keeps its escapes.
  EXPECT_EQ(request.Url()->ToString(), "http://example.test:8080/a/b?x=1&name=J%C3%BCrgen+M&flag");
  EXPECT_EQ(request.HttpMethod(), "GET");
  EXPECT_EQ(request.RemoteIp(), "127.0.0.1");
  EXPECT_FALSE(request.IsWebSocketRequest());
  // Lookup ignores case, and the two lines X-Custom and x-custom are joined in the order sent.
  EXPECT_EQ(request.Headers()->Get("X-CUSTOM"), "one,two");
  EXPECT_EQ(request.Headers()->Get("host"), "Example.test:8080");
  const auto& query = *request.QueryString();
  // Unlike the URL text, query values are decoded: %C3%BC becomes the two UTF-8 bytes C3 BC and
  // "+" becomes a blank. A name without "=", such as flag, is present with an empty value.
  EXPECT_EQ(query.Get("x"), "1");
  EXPECT_EQ(query.Get("name"), "J\xC3\xBCrgen M");
  EXPECT_EQ(query.Get("flag"), "");
  EXPECT_EQ(request.ContentCharset(), std::nullopt);
  EXPECT_TRUE(Await(context->Request()->ReadBodyAsync()).empty());

  context->Response()->SetStatusCode(201);
  context->Response()->AddHeader("X-Answer", "yes");
  Await(context->Response()->CloseAsync("done"));
  std::string answer = client->ReadToEnd();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 201 Created");
  EXPECT_NE(answer.find("X-Answer: yes\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Length: 4\r\n"), std::string::npos) << answer;
  EXPECT_EQ(BodyOf(answer), "done");
}

TEST_F(HttpListenerRequests, ARequestWithoutAHostHeaderIsNamedByTheLocalAddress) {
  Listening l;
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw("GET /x?y HTTP/1.0\r\n\r\n"));
  auto context = Await(getting);
  // With no Host header, the address and port that the client connected to stand in for it, so the
  // real port appears in the URL.
  EXPECT_EQ(context->Request()->Url()->ToString(),
            "http://127.0.0.1:" + std::to_string(l.port) + "/x?y");
  Await(context->Response()->CloseAsync());
  // The answer repeats the request's version, here HTTP/1.0.
  EXPECT_EQ(StatusLine(client->ReadToEnd()), "HTTP/1.0 200 OK");
}

// One request as raw bytes and what the program should see of it. An absent charset is nullopt,
// not an empty string.
struct BodyCase {
  const char* name;
  std::string request;
  std::string method;
  std::optional<std::string> charset;
  std::string body;
};

TEST_F(HttpListenerRequests, ReadsBodiesByLengthAndChunked) {
  std::string large(3 * 1024 * 1024 + 17, 'z');  // above Beast's default limit of 1 MB
  const BodyCase cases[] = {
      {"by length, method in lower case",
       "post /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; "
       "charset=\"ISO-8859-1\"\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "post", "ISO-8859-1", "hello"},
      {"chunked",
       "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/json;charset=utf-8\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "POST", "utf-8", "hello world"},
      {"empty by length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", "POST",
       std::nullopt, ""},
      {"large",
       "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(large.size()) +
           "\r\n\r\n" + large,
       "PUT", std::nullopt, large},
  };
  Listening l;
  for (const BodyCase& c : cases) {
    auto getting = l.listener.GetContextAsync();
    auto client = RawWebSocket::ConnectTcp(l.port);
    ASSERT_TRUE(client);
    // The large body need not fit in the socket buffers, so sending it on this thread could block
    // before ReadBodyAsync is called to drain it. The lambda holds client and c by reference,
    // hence the join within the same round of the loop.
    std::thread writer([&] { EXPECT_TRUE(client->SendRaw(c.request)) << c.name; });
    auto context = Await(getting);
    EXPECT_EQ(context->Request()->HttpMethod(), c.method) << c.name;
    EXPECT_EQ(context->Request()->ContentCharset(), c.charset) << c.name;
    std::vector<std::uint8_t> body = Await(context->Request()->ReadBodyAsync());
    EXPECT_EQ(std::string(body.begin(), body.end()), c.body) << c.name;
    writer.join();
    Await(context->Response()->CloseAsync("ok"));
    EXPECT_EQ(BodyOf(client->ReadToEnd()), "ok") << c.name;
  }
}

TEST_F(HttpListenerRequests, AClientThatExpectsContinueGetsIt) {
  Listening l;
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
                                        "100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto context = Await(getting);
  // The read is started before the client waits for the 100, so the test does not depend on
  // whether the interim answer goes out with the head or only at the first read. Awaiting the read
  // before "abc" is sent would hang, as the client holds the body back until then.
  auto reading = context->Request()->ReadBodyAsync();
  EXPECT_EQ(client->ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client->SendRaw("abc"));
  auto body = Await(reading);
  EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
}

TEST_F(HttpListenerRequests, AnAnswerReachesAClientWhoseBodyWasNotRead) {
  Listening l;
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client);
  std::string body(256 * 1024, 'b');
  // The listener may end the connection before the whole body is in: a refused write is
  // no failure here.
  std::thread writer([&] {
    client->SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto context = Await(getting);
  // Gives up the body before any of it was read. A later read must fail rather than return part of
  // it, yet the response stays usable and still carries the 413.
  context->Request()->CloseBody();
  EXPECT_THROW(Await(context->Request()->ReadBodyAsync()), HttpListenerException);
  context->Response()->SetStatusCode(413);
  Await(context->Response()->CloseAsync("too much"));
  // The answer is read while the writer may still be sending; joining first could block if the
  // listener has stopped taking in the body.
  std::string answer = client->ReadToEnd();
  writer.join();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(BodyOf(answer), "too much");
}

TEST_F(HttpListenerRequests, AbortEndsWithoutAnAnswerAndAResponseGoesOutOnce) {
  Listening l;
  // Both rounds share one listener, so the second also shows that an aborted request does not stop
  // it from serving the next.
  for (bool abort : {true, false}) {
    auto getting = l.listener.GetContextAsync();
    auto client = RawWebSocket::ConnectTcp(l.port);
    ASSERT_TRUE(client && client->SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto context = Await(getting);
    if (abort) {
      context->Response()->Abort();
      // An abort ends the connection without a single byte, not even a status line.
      EXPECT_EQ(client->ReadToEnd(), "");
      EXPECT_THROW(Await(context->Response()->CloseAsync("late")), HttpListenerException);
    } else {
      Await(context->Response()->CloseAsync("first"));
      // The second close has to fail without disturbing the first: the client still reads "first"
      // and nothing after it.
      EXPECT_THROW(Await(context->Response()->CloseAsync("second")), HttpListenerException);
      EXPECT_EQ(BodyOf(client->ReadToEnd()), "first");
    }
  }
}

// ---- what the listener answers itself ----

class HttpListenerAnswers : public BoundedTest {};

TEST_F(HttpListenerAnswers, RoutesByPrefixAndAnswersTheRest404) {
  HttpListener listener;
  listener.AddPrefix("http://127.0.0.1:0/app/");
  listener.AddPrefix("http://127.0.0.1:0/api/v1/");
  listener.Start();
  std::vector<std::uint16_t> ports = listener.LocalPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);  // one socket for one host and port
  std::uint16_t port = ports[0];

  struct Case {
    const char* target;
    bool delivered;
  };
  // A prefix matches whole path segments and ignores case. "/app" counts as "/app/", but "/apple"
  // only shares its letters; "/api/" is shorter than "/api/v1/", and "/other/app/" has the prefix
  // in the wrong place.
  const Case cases[] = {{"/app/", true},     {"/app", true},        {"/APP/page?q=1", true},
                        {"/api/v1/x", true}, {"/api/", false},      {"/", false},
                        {"/apple", false},   {"/other/app/", false}};
  for (const Case& c : cases) {
    auto getting = listener.GetContextAsync();
    auto client = RawWebSocket::ConnectTcp(port);
    ASSERT_TRUE(client && client->SendRaw("GET " + std::string(c.target) +
                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    if (c.delivered) {
      auto context = Await(getting);
      // Matching ignores case, but the program still sees the target as sent: "/APP/page?q=1"
      // keeps its capitals.
      EXPECT_EQ(context->Request()->Url()->PathAndQuery(), c.target);
      Await(context->Response()->CloseAsync());
      EXPECT_EQ(StatusLine(client->ReadToEnd()), "HTTP/1.1 200 OK") << c.target;
    } else {
      EXPECT_EQ(StatusLine(client->ReadToEnd()), "HTTP/1.1 404 Not Found") << c.target;
      EXPECT_FALSE(getting.IsCompleted()) << c.target;
      // The getter is still waiting: the next delivered request goes to it.
      auto next = RawWebSocket::ConnectTcp(port);
      ASSERT_TRUE(next && next->SendRaw("GET /app/next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      // This also uses up the getter. Left waiting, it could take the next case's request, and
      // that case's own getter would never complete.
      auto context = Await(getting);
      EXPECT_EQ(context->Request()->Url()->PathAndQuery(), "/app/next");
      context->Response()->Abort();
    }
  }
}

TEST_F(HttpListenerAnswers, AHostPrefixTakesOnlyItsHost) {
  Listening l("http://localhost:0/");
  // The connection reaches the right socket and port, so only the Host header can cause this 404.
  EXPECT_EQ(StatusLine(Exchange(l.port, "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  // The host is compared without regard to case, and the port in the header does not get in the
  // way.
  ASSERT_TRUE(client && client->SendRaw("GET / HTTP/1.1\r\nHost: LOCALHOST:" +
                                        std::to_string(l.port) + "\r\n\r\n"));
  Await(getting)->Response()->Abort();
}

TEST_F(HttpListenerAnswers, MalformedRequestsAre400AndTheListenerGoesOn) {
  Listening l;
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // The asterisk form is valid HTTP for OPTIONS but names no path, and 400 is expected for it. In
  // the last case 9000 bytes of one header exceed the 8192 allowed for the whole head, which has
  // its own status, 431.
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a length that is no number", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an asterisk target", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a head over 8 KiB",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(Exchange(l.port, c.request)), c.status) << c.name;
  }
  // No getter was waiting during the loop. Had a malformed request been queued for delivery, this
  // getter would receive it instead of "/still".
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw("GET /still HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(Await(getting)->Request()->Url()->PathAndQuery(), "/still");
}

TEST_F(HttpListenerAnswers, AConnectionThatSendsNothingOrDribblesIsDropped) {
  // Declared before the listener, so it is destroyed after it: the short limit holds for the
  // listener's whole life.
  HeadTimeout shortened(300ms);
  Listening l;
  auto silent = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->ReadToEnd(), "");

  auto dribbling = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(dribbling);
  std::atomic<bool> stop = false;
  // Each pause of 20 ms is far below the limit of 300 ms, but the whole head of over 1000 bytes
  // would take more than 20 s. The connection is dropped only if the limit covers the head as a
  // whole and does not start again with each byte.
  std::thread writer([&] {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(1000, 'a');
    for (char c : head) {
      if (stop) return;
      if (!dribbling->SendRaw(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(dribbling->ReadToEnd(), "");
  // Writes can still succeed for a while after the other side has closed, so the flag, not only a
  // refused write, ends the thread before the join.
  stop = true;
  writer.join();
  auto getting = l.listener.GetContextAsync();
  EXPECT_FALSE(getting.IsCompleted());
}

// ---- prefixes and start ----

class HttpListenerSetup : public BoundedTest {};

TEST_F(HttpListenerSetup, RefusesMalformedPrefixesAndHttps) {
  // Among the faults: no closing slash, no scheme, no host, a port that is too high, not a number
  // or empty, an unclosed bracket, a blank in the host and a query.
  const char* malformed[] = {
      "http://127.0.0.1:80", "http://127.0.0.1:80/a",   "127.0.0.1:80/",
      "http://:80/",         "http://127.0.0.1:99999/", "http://127.0.0.1:x/",
      "http://127.0.0.1:/",  "ftp://127.0.0.1/",        "http://[::1/",
      "http://a b:80/",      "http://127.0.0.1:80/?q/", "https://*:443/"};
  HttpListener listener;
  for (const char* prefix : malformed) {
    EXPECT_THROW(listener.AddPrefix(prefix), HttpListenerException) << prefix;
  }
  // The scheme is recognized in capitals too, and the message has to mention https, so that the
  // caller learns why this prefix is refused.
  try {
    listener.AddPrefix("HTTPS://localhost:8443/");
    ADD_FAILURE() << "https accepted";
  } catch (const HttpListenerException& e) {
    EXPECT_NE(std::string(e.what()).find("https"), std::string::npos) << e.what();
  }
  listener.AddPrefix("http://example.test/");  // the port defaults to 80
  listener.AddPrefix("HTTP://[::1]:8080/x/");
  // Before Start the ports are those the prefixes name, in the order added. The refused prefixes
  // above have left no entry.
  EXPECT_EQ(listener.LocalPorts(), (std::vector<std::uint16_t>{80, 8080}));
  EXPECT_FALSE(listener.IsListening());
}

TEST_F(HttpListenerSetup, APortThatIsTakenFailsTheStart) {
  Listening first;
  for (std::string host : {"127.0.0.1", "*"}) {
    HttpListener second;
    second.AddPrefix("http://" + host + ":" + std::to_string(first.port) + "/");
    EXPECT_THROW(second.Start(), HttpListenerException) << host;
    EXPECT_FALSE(second.IsListening()) << host;
    // After a failed start, a getter must fail at once instead of waiting for requests that cannot
    // come.
    EXPECT_THROW(Await(second.GetContextAsync()), HttpListenerException) << host;
  }
}

TEST_F(HttpListenerSetup, AStoppedListenerFailsItsWaitingGetters) {
  // The task is created before the lambda returns and l is destroyed on the way out, so the getter
  // is still waiting when its listener goes away. The task outlives the listener and must end with
  // an exception rather than hang.
  Task<std::shared_ptr<HttpListenerContext>> getting = [] {
    Listening l;
    EXPECT_TRUE(l.listener.IsListening());
    return l.listener.GetContextAsync();
  }();
  EXPECT_THROW(Await(getting), HttpListenerException);
  HttpListener unstarted;
  unstarted.AddPrefix("http://127.0.0.1:0/");
  EXPECT_THROW(Await(unstarted.GetContextAsync()), HttpListenerException);
}

TEST_F(HttpListenerSetup, ARestartedListenerBindsThePortAgain) {
  std::uint16_t port;
  {
    Listening l;
    port = l.port;
    // A connection that the listener ended leaves the port in TIME_WAIT.
    EXPECT_EQ(StatusLine(Exchange(port, "GARBAGE\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  }
  // The first listener is gone by now, since the block above has ended. The prefix names its port
  // outright, because port 0 would just get another free one; Start throws if it cannot bind.
  Listening again("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(again.port, port);
}

// ---- upgrades ----

class HttpListenerUpgrade : public BoundedTest {};

TEST_F(HttpListenerUpgrade, OfferedSubProtocolsAreNotNamedInTheAnswer) {
  Listening l("http://*:0/ws/");
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw(UpgradeRequest(
                            l.port, "Sec-WebSocket-Protocol: chat, superchat\r\n", "/ws/")));
  auto context = Await(getting);
  EXPECT_TRUE(context->Request()->IsWebSocketRequest());
  EXPECT_EQ(context->Request()->RemoteIp(), "127.0.0.1");
  WebSocketContext accepted = Await(context->AcceptWebSocketAsync(std::nullopt, 30s));
  const std::string answer = client->ReadHead().value_or("");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 Switching Protocols");
  // The accept value follows from the client's key, so this literal holds only as long as
  // UpgradeRequest sends the same key.
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos)
      << answer;
  // Header names may come in any case, so the answer is searched in lower case. The offer itself
  // stays readable in the accepted context's headers.
  EXPECT_EQ(Lower(answer).find("sec-websocket-protocol"), std::string::npos) << answer;
  EXPECT_EQ(accepted.Headers->Get("Sec-WebSocket-Protocol"), "chat, superchat");
  EXPECT_EQ(accepted.Socket->State(), WebSocketState::Open);
  EXPECT_EQ(accepted.Socket->ToString(), "WebSocket");
}

TEST_F(HttpListenerUpgrade, ARefusedUpgradeFailsOnlyThatRequest) {
  Listening l;
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string base =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n";
  // Both requests count as WebSocket requests by their Upgrade and Connection headers; the fault
  // appears only on accepting. The accept then throws and the client still gets a status: 400
  // without a key, 426 for version 8.
  const Case cases[] = {
      {"no key", base + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a wrong version",
       base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
  };
  for (const Case& c : cases) {
    auto getting = l.listener.GetContextAsync();
    auto client = RawWebSocket::ConnectTcp(l.port);
    ASSERT_TRUE(client && client->SendRaw(c.request));
    auto context = Await(getting);
    EXPECT_TRUE(context->Request()->IsWebSocketRequest()) << c.name;
    EXPECT_THROW(Await(context->AcceptWebSocketAsync(std::nullopt, 30s)), WebSocketException)
        << c.name;
    EXPECT_EQ(StatusLine(client->ReadToEnd()), c.status) << c.name;
  }
  // A plain request cannot be upgraded, and the listener still takes requests.
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto context = Await(getting);
  EXPECT_FALSE(context->Request()->IsWebSocketRequest());
  EXPECT_THROW(Await(context->AcceptWebSocketAsync(std::nullopt, 30s)), WebSocketException);
  // Unlike the refused upgrades above, a plain request can still be answered after the failed
  // accept.
  Await(context->Response()->CloseAsync());
}

TEST_F(HttpListenerUpgrade, AnUpgradeIsNoLongerAnHttpRequest) {
  Listening l;
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw(UpgradeRequest(l.port)));
  auto context = Await(getting);
  auto accepted = Await(context->AcceptWebSocketAsync(std::nullopt, 30s));
  // Once upgraded, the connection belongs to the WebSocket, so the HTTP side must refuse to write
  // an answer or read a body. The exception type follows the call: HttpListenerException for
  // response and body, WebSocketException for a second accept.
  EXPECT_THROW(Await(context->Response()->CloseAsync("x")), HttpListenerException);
  EXPECT_THROW(Await(context->AcceptWebSocketAsync(std::nullopt, 30s)), WebSocketException);
  EXPECT_THROW(Await(context->Request()->ReadBodyAsync()), HttpListenerException);
}

TEST(HttpListenerObjects, ToStringNamesTheType) {
  Listening l;
  auto getting = l.listener.GetContextAsync();
  auto client = RawWebSocket::ConnectTcp(l.port);
  ASSERT_TRUE(client && client->SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto context = Await(getting);
  EXPECT_EQ(context->Request()->ToString(), "HttpListenerRequest");
  EXPECT_EQ(context->Response()->ToString(), "HttpListenerResponse");
}

}  // namespace
}  // namespace ft
