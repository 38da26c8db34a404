// Peers that break the rules end only their own connection; the server goes on
// accepting, which a good client proves afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

// A client frame with the given first byte (opcode and reserved bits); masked unless told
// otherwise.
std::string ClientFrame(std::uint8_t firstByte, bool fin, std::string_view payload,
                        bool masked = true) {
  return EncodeFrame<std::string>(firstByte, fin, payload, masked);
}

struct Serving {
  Serving() : server(MakeServer(false)) {
    log = CollectRecords(*server);
    EchoReplies(*server);
    port = StartServer(*server);
  }

  std::shared_ptr<TarvoServer> server;
  std::shared_ptr<RecordLog> log;
  std::uint16_t port = 0;
};

TEST(ServerBadPeerTest, ABrokenRequestOrHandshakeNeverBecomesAConnection) {
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"malformed HTTP", "THIS IS NOT HTTP\r\n\r\n"},
      {"malformed header", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"},
      {"wrong version",
       upgrade +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n"},
      {"no key", upgrade + "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"gone during the handshake", upgrade},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serving s;
    {
      auto peer = RawWebSocket::ConnectTcp(s.port);
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->SendRaw(c.bytes));
      if (c.name == std::string("gone during the handshake")) {
        peer->HangUp();
      } else {
        // Whatever the answer, it is not an accepted upgrade, and the connection ends.
        const std::string answer = peer->ReadToEnd();
        EXPECT_EQ(answer.find("101 Switching Protocols"), std::string::npos) << answer;
      }
    }
    ExpectServes(s.port);
    WaitForClose(*s.log);
    // Only the good client became a connection.
    EXPECT_EQ(EventsOf(s.log->Items(), ServerEvent::ClientConnected).size(), 1u);
  }
}

TEST(ServerBadPeerTest, ABrokenFrameEndsOnlyItsConnectionWithAnErrorRecord) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bytes that are no frame", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"reserved bits set", ClientFrame(0x71, true, "x")},
      {"unmasked frame", ClientFrame(0x1, true, "hello", false)},
      {"oversized control frame", ClientFrame(0x9, true, std::string(200, 'p'))},
      {"fragmented control frame", ClientFrame(0x9, false, "ping")},
      {"reserved opcode", ClientFrame(0x3, true, "x")},
      {"continuation without a start", ClientFrame(0x0, true, "x")},
      {"invalid UTF-8 in a text frame", ClientFrame(0x1, true, "ok \xC3\x28 no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serving s;
    auto peer = RawWebSocket::ConnectTcp(s.port);
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->Handshake(), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(peer->SendRaw(c.bytes));
    // The server's side of the connection ends (after a close frame that fails it, RFC
    // 6455 section 7.1.7); the peer then goes too.
    peer->ReadToEnd();
    peer->HangUp();
    WaitForClose(*s.log);
    std::vector<Raised> events = s.log->Items();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, ServerEvent::ClientConnected);
    EXPECT_EQ(events[1].event, ServerEvent::MessageReceived);
    EXPECT_EQ(events[1].record->MessageType(), BackMessageType::Error);
    EXPECT_EQ(events[2].event, ServerEvent::ConnectionClosed);
    ExpectServes(s.port);
  }
}

TEST(ServerBadPeerTest, APeerThatStaysSilentDoesNotHoldUpOthers) {
  Serving s;
  auto silent = RawWebSocket::ConnectTcp(s.port);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  auto upgraded = RawWebSocket::ConnectTcp(s.port);
  ASSERT_TRUE(upgraded);
  ASSERT_EQ(upgraded->Handshake(), "HTTP/1.1 101 Switching Protocols");
  ExpectServes(s.port);
}

}  // namespace
}  // namespace ft::test
