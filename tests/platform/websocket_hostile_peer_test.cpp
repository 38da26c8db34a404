// What a peer cannot do to a WebSocket end: make it hold memory for frames that carry
// nothing, or predict the nonces and masks of a client end.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/WebSocket.h"
#include "tests/platform/websocket_ends.h"

namespace ft {
namespace {

using namespace ft::test;

// The process's resident memory.
std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "VmRSS:") {
      std::size_t kibibytes = 0;
      status >> kibibytes;
      return kibibytes * 1024;
    }
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// One end of ours with a raw peer on its other side.
struct Connection {
  std::shared_ptr<ServerEnd> serverEnd;  // for our server end
  std::shared_ptr<RawServer> server;     // for our client end
  std::shared_ptr<WebSocket> socket;
  std::unique_ptr<RawWebSocket> peer;
  bool peerMasks = false;  // the raw peer is the client
};

Connection ServerEndWithRawClient() {
  Connection c;
  c.serverEnd = std::make_shared<ServerEnd>();
  auto accepting = c.serverEnd->Accept();
  c.peer = RawWebSocket::Connect(c.serverEnd->Port());
  c.socket = Await(accepting);
  c.peerMasks = true;
  return c;
}

Connection ClientEndWithRawServer() {
  Connection c;
  c.server = std::make_shared<RawServer>();
  auto client = std::make_shared<ClientWebSocket>();
  Task<void> connecting = client->ConnectAsync(c.server->Address());
  std::string request;
  c.peer = c.server->Accept(request);
  EXPECT_TRUE(c.peer->SendRaw(AcceptingAnswer(request)));
  Await(connecting);
  c.socket = client;
  return c;
}

class HostilePeer : public LongBoundedTest {};

// ---- floods ----

// Four million empty fragments inside one message, which the stream passes over without a
// delivery: about 24 MB on the wire from a client, 8 MB from a server. Kept at 16 bytes a
// frame, they would take 64 MB. Each end in a process of its own, so that neither finds the
// memory that the other freed.
struct FloodCase {
  const char* name;
  Connection (*connect)();
};

class HostilePeerFlood : public HostilePeer, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(HostilePeerFlood, AFloodOfEmptyFragmentsCostsNoMemoryAndTheNextFramesArriveWhole) {
  constexpr int kChunks = 400;
  constexpr int kFramesPerChunk = 10'000;
  Connection connection = GetParam().connect();
  RawWebSocket& peer = *connection.peer;
  bool masked = connection.peerMasks;
  std::vector<std::uint8_t> chunk;
  auto empty = EncodeFrame(Opcode::Continuation, false, {}, masked);
  for (int i = 0; i < kFramesPerChunk; ++i) chunk.insert(chunk.end(), empty.begin(), empty.end());
  auto last = Pattern(1000, 1);
  auto next = Pattern(1024, 2);

  ASSERT_TRUE(peer.SendRaw(EncodeFrame(Opcode::Binary, false, Pattern(10), masked)));
  std::vector<std::uint8_t> buffer(1024);
  WebSocketReceiveResult first = Await(connection.socket->ReceiveAsync(buffer));
  ASSERT_EQ(first.Count, 10);
  ASSERT_FALSE(first.EndOfMessage);
  const std::size_t before = ResidentBytes();

  std::thread writer([&] {
    for (int i = 0; i < kChunks; ++i) EXPECT_TRUE(peer.SendRaw(chunk));
    EXPECT_TRUE(peer.SendRaw(EncodeFrame(Opcode::Continuation, true, last, masked)));
    EXPECT_TRUE(peer.SendRaw(EncodeFrame(Opcode::Binary, true, next, masked)));
  });
  WebSocketReceiveResult end = Await(connection.socket->ReceiveAsync(buffer), 100s);
  const std::size_t after = ResidentBytes();
  writer.join();
  EXPECT_EQ(end.Count, 1000);
  EXPECT_TRUE(end.EndOfMessage);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + end.Count), last);
  WebSocketReceiveResult whole = Await(connection.socket->ReceiveAsync(buffer));
  EXPECT_EQ(whole.Count, 1024);
  EXPECT_TRUE(whole.EndOfMessage);
  EXPECT_EQ(buffer, next);

  const std::size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, std::size_t{32} << 20);
  std::printf("%s: resident memory %.1f MiB before the flood, %.1f MiB after\n", GetParam().name,
              static_cast<double>(before) / (1 << 20), static_cast<double>(after) / (1 << 20));
  connection.socket->Dispose();
}

INSTANTIATE_TEST_SUITE_P(BothEnds, HostilePeerFlood,
                         ::testing::Values(FloodCase{"ServerEnd", ServerEndWithRawClient},
                                           FloodCase{"ClientEnd", ClientEndWithRawServer}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- a client end's nonces and masks ----

bool IsKeyOfSixteenBytes(const std::string& key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  unsigned char decoded[18];
  return EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

TEST_F(HostilePeer, EveryHandshakeOfAClientSendsAFreshKey) {
  RawServer server;
  constexpr int kHandshakes = 200;
  std::set<std::string> keys;
  for (int i = 0; i < kHandshakes; ++i) {
    ClientWebSocket client;
    Task<void> connecting = client.ConnectAsync(server.Address());
    std::string request;
    auto peer = server.Accept(request);
    const std::string key = KeyOf(request);
    EXPECT_TRUE(IsKeyOfSixteenBytes(key)) << key;
    ASSERT_TRUE(peer->SendRaw(AcceptingAnswer(request)));
    Await(connecting);
    keys.insert(key);
    client.Dispose();
  }
  EXPECT_EQ(keys.size(), std::size_t{kHandshakes});
}

TEST_F(HostilePeer, EveryFrameOfAClientHasAFreshMask) {
  Connection connection = ClientEndWithRawServer();
  RawWebSocket& peer = *connection.peer;
  constexpr int kFrames = 3000;
  std::vector<std::array<std::uint8_t, 4>> masks;
  for (int i = 0; i < kFrames; ++i) {
    // Payloads from empty to longer than one write of the stream, and fragments.
    auto payload =
        Pattern(static_cast<std::size_t>(i % 7 == 6 ? 70'000 : i % 300), static_cast<unsigned>(i));
    bool end = i % 5 != 4;
    Await(connection.socket->SendAsync(payload, WebSocketMessageType::Binary, end));
    const Frame frame = peer.AwaitAnyFrame();
    ASSERT_TRUE(frame.masked) << i;
    ASSERT_EQ(frame.fin, end) << i;
    ASSERT_EQ(frame.payload, ToText(payload)) << i;
    masks.push_back(frame.mask);
  }
  std::set<std::array<std::uint8_t, 4>> distinct(masks.begin(), masks.end());
  for (int i = 1; i < kFrames; ++i) EXPECT_NE(masks[i], masks[i - 1]) << i;
  // Among 3000 random 32-bit keys, two equal ones come by chance about once in a thousand
  // runs, three pairs practically never.
  EXPECT_GE(distinct.size(), std::size_t{kFrames - 2});
}

// A Beast server's script: pings, then echoes every message, until the client closes; the
// payload of the pong it got goes to `pong`.
BeastServer::Script PingThenEcho(std::string& pong) {
  return [&pong](websocket::stream<tcp::socket>& ws) {
    ws.control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    ws.ping("abc");
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec == websocket::error::closed) break;
      if (ec) throw beast::system_error(ec);
      ws.text(ws.got_text());
      ws.write(buffer.data());
    }
  };
}

TEST_F(HostilePeer, AClientInteroperatesWithABeastServerByteForByte) {
  std::string pong;
  BeastServer server(PingThenEcho(pong));
  ClientWebSocket client;
  Await(client.ConnectAsync(server.Address()));
  const std::size_t sizes[] = {0, 1, 125, 126, 1000, 4096, 65'535, 65'536, 300'000};
  std::size_t seed = 0;
  for (auto type : {WebSocketMessageType::Text, WebSocketMessageType::Binary}) {
    for (std::size_t size : sizes) {
      auto message = type == WebSocketMessageType::Text
                         ? Letters(size, ++seed)
                         : Pattern(size, static_cast<unsigned>(++seed));
      // The longer ones in two fragments.
      std::size_t cut = size > 1000 ? size / 3 : size;
      std::span<const std::uint8_t> all(message);
      Await(client.SendAsync(all.first(cut), type, cut == size));
      if (cut < size) Await(client.SendAsync(all.subspan(cut), type, true));
      std::vector<std::uint8_t> echoed;
      std::vector<std::uint8_t> buffer(1024);
      for (;;) {
        WebSocketReceiveResult r = Await(client.ReceiveAsync(buffer));
        ASSERT_EQ(r.MessageType, type) << size;
        echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + r.Count);
        if (r.EndOfMessage) break;
      }
      EXPECT_TRUE(echoed == message) << "a message of " << size << " bytes";
    }
  }
  Await(client.CloseAsync(1000, ""));
  EXPECT_EQ(server.Join(), "");
  EXPECT_EQ(pong, "abc");
}

TEST_F(HostilePeer, AClientRefusesAServerWhoseAnswerIsNotForItsKey) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& key)> acceptLines;
    bool accepted;
  };
  const std::string otherKey = "dGhlIHNhbXBsZSBub25jZQ==";
  const Case cases[] = {
      {"the answer to the key sent",
       [](const std::string& key) { return "Sec-WebSocket-Accept: " + AcceptKeyFor(key) + "\r\n"; },
       true},
      {"the answer in another spelling of the field, with spaces",
       [](const std::string& key) {
         return "sec-websocket-ACCEPT:  \t" + AcceptKeyFor(key) + " \r\n";
       },
       true},
      {"the answer to another key",
       [&](const std::string&) {
         return "Sec-WebSocket-Accept: " + AcceptKeyFor(otherKey) + "\r\n";
       },
       false},
      {"a wrong answer after the right one",
       [&](const std::string& key) {
         return "Sec-WebSocket-Accept: " + AcceptKeyFor(key) +
                "\r\nSec-WebSocket-Accept: " + AcceptKeyFor(otherKey) + "\r\n";
       },
       false},
      {"the key itself",
       [](const std::string& key) { return "Sec-WebSocket-Accept: " + key + "\r\n"; }, false},
      {"no answer", [](const std::string&) { return std::string(); }, false},
  };
  RawServer server;
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      ClientWebSocket client;
      Task<void> connecting = client.ConnectAsync(server.Address());
      std::string request;
      auto peer = server.Accept(request);
      std::string answer = SwitchingProtocols(c.acceptLines(KeyOf(request)));
      // A frame in the same write as the answer must reach the client after it.
      answer += EncodeFrame<std::string>(Opcode::Text, true, ToBytes("after the answer"), false);
      // A client that refuses the answer may close before its end comes: a refused write
      // is no failure here.
      if (bytewise) {
        for (char byte : answer) {
          if (!peer->SendRaw(std::string_view(&byte, 1))) break;
        }
      } else {
        peer->SendRaw(answer);
      }
      std::string why = std::string(c.name) + (bytewise ? ", byte by byte" : "");
      if (c.accepted) {
        Await(connecting);
        EXPECT_EQ(client.State(), WebSocketState::Open) << why;
        std::vector<std::uint8_t> buffer(1024);
        WebSocketReceiveResult r = Await(client.ReceiveAsync(buffer));
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + r.Count), "after the answer") << why;
      } else {
        EXPECT_THROW(Await(connecting), WebSocketException) << why;
        EXPECT_NE(client.State(), WebSocketState::Open) << why;
      }
      client.Dispose();
    }
  }
}

}  // namespace
}  // namespace ft
