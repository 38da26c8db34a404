// What a peer cannot do to a WebSocket end: make it hold memory for frames that carry
// nothing.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpListener.h"
#include "platform/WebSocket.h"
#include "tests/platform/network_peer.h"

namespace ft {
namespace {

using namespace std::chrono_literals;
using namespace ft::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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

Task<std::shared_ptr<WebSocket>> AcceptOne(HttpListener& listener) {
  auto context = co_await listener.GetContextAsync();
  auto accepted = co_await context->AcceptWebSocketAsync(std::nullopt, 30s);
  co_return accepted.Socket;
}

std::string KeyOf(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  std::size_t at = request.find(field);
  if (at == std::string::npos) return {};
  at += field.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

std::string SwitchingProtocols(const std::string& acceptLines) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         acceptLines + "\r\n";
}

// A raw TCP server on 127.0.0.1 for client ends; the handshake is answered by hand.
class RawServer {
 public:
  RawServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  Uri Address() const {
    return Uri::Parse("ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/");
  }
  // The next connection, its request head read; `key` is the Sec-WebSocket-Key it sent.
  RawPeer Accept(std::string& key) {
    RawPeer peer(acceptor_.accept());
    peer.Socket().set_option(tcp::no_delay(true));
    key = KeyOf(peer.ReadHead());
    return peer;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// One end of ours with a raw peer on its other side.
struct Connection {
  std::shared_ptr<HttpListener> listener;  // for our server end
  std::shared_ptr<RawServer> server;       // for our client end
  std::shared_ptr<WebSocket> socket;
  std::optional<RawPeer> peer;
  bool peerMasks = false;  // the raw peer is the client
};

Connection ServerEndWithRawClient() {
  Connection c;
  c.listener = std::make_shared<HttpListener>();
  c.listener->AddPrefix("http://127.0.0.1:0/");
  c.listener->Start();
  auto accepting = AcceptOne(*c.listener);
  c.peer.emplace(UpgradedRawClient(c.listener->LocalPorts().at(0)));
  c.socket = Await(accepting);
  c.peerMasks = true;
  return c;
}

Connection ClientEndWithRawServer() {
  Connection c;
  c.server = std::make_shared<RawServer>();
  auto client = std::make_shared<ClientWebSocket>();
  Task<void> connecting = client->ConnectAsync(c.server->Address());
  std::string key;
  c.peer.emplace(c.server->Accept(key));
  c.peer->Write(SwitchingProtocols("Sec-WebSocket-Accept: " + AcceptKeyFor(key) + "\r\n"));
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
  RawPeer& peer = *connection.peer;
  bool masked = connection.peerMasks;
  std::vector<std::uint8_t> chunk;
  auto empty = Frame(kContinuation, false, {}, masked);
  for (int i = 0; i < kFramesPerChunk; ++i) chunk.insert(chunk.end(), empty.begin(), empty.end());
  auto last = Pattern(1000, 1);
  auto next = Pattern(1024, 2);

  peer.Write(Frame(kBinary, false, Pattern(10), masked));
  std::vector<std::uint8_t> buffer(1024);
  WebSocketReceiveResult first = Await(connection.socket->ReceiveAsync(buffer));
  ASSERT_EQ(first.Count, 10);
  ASSERT_FALSE(first.EndOfMessage);
  const std::size_t before = ResidentBytes();

  std::thread writer([&] {
    for (int i = 0; i < kChunks; ++i) peer.Write(chunk);
    peer.Write(Frame(kContinuation, true, last, masked));
    peer.Write(Frame(kBinary, true, next, masked));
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

}  // namespace
}  // namespace ft
