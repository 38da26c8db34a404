// A server that goes away and comes back many times while the client sends: the client
// always finds it again, reports every connection's end once, and nothing breaks (run
// under AddressSanitizer and ThreadSanitizer as well).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/TarvoClient.h"
#include "tests/channel/test_support_client.h"

namespace ft {
namespace {

using namespace test;
using Kind = ClientEvent::Kind;

// A WebSocket server on 127.0.0.1 that can be stopped and started again on the same port.
// One thread accepts; each connection has a thread of its own that counts the client's
// messages and ends the connection when the server stops.
class ComingAndGoingServer {
 public:
  ~ComingAndGoingServer() {
    Stop(false);
    for (std::thread& session : sessions_) session.join();
  }

  std::string Address() const { return AddressOfPort(port_); }
  std::size_t MessagesReceived() const { return messages_.load(); }

  void Start() {
    listener_ = std::make_unique<RawWebSocketListener>(port_);
    port_ = listener_->Port();
    stopping_ = std::make_shared<Stopping>();
    accepting_ = std::thread([this, stopping = stopping_] { AcceptLoop(stopping); });
  }

  // Stops listening and ends every connection: with the closing handshake when
  // `graceful`, else by dropping TCP.
  void Stop(bool graceful) {
    if (!stopping_) return;
    // The listener goes first: a connection must not end while the server still takes
    // the client's next one.
    stopping_->accepting.store(false);
    accepting_.join();
    listener_.reset();
    stopping_->graceful.store(graceful);
    stopping_->ending.store(true);
    stopping_.reset();
  }

 private:
  struct Stopping {
    std::atomic<bool> accepting{true};
    std::atomic<bool> ending{false};  // every connection of this start
    std::atomic<bool> graceful{false};
  };

  // A short wait between looks at the stop request, so that a stop is seen soon.
  static constexpr std::chrono::milliseconds kLook{5};

  void AcceptLoop(const std::shared_ptr<Stopping>& stopping) {
    while (stopping->accepting.load()) {
      if (!listener_->HasPendingConnection(kLook)) continue;
      std::shared_ptr<RawWebSocket> peer = AcceptClient(*listener_);
      sessions_.emplace_back([this, peer, stopping] { Session(*peer, *stopping); });
    }
  }

  void Session(RawWebSocket& peer, const Stopping& stopping) {
    while (!stopping.ending.load()) {
      const std::optional<Frame> frame = peer.ReadFrame(kLook);
      if (!frame) {
        if (peer.Ended()) return;
        continue;
      }
      if (frame->opcode == Opcode::Close) {
        peer.AnswerClose();
        return;
      }
      // What a WebSocket server would refuse: an unmasked frame, an unknown type.
      EXPECT_TRUE(frame->masked) << "an unmasked frame from the client";
      EXPECT_TRUE(frame->opcode == Opcode::Text || frame->opcode == Opcode::Binary ||
                  frame->opcode == Opcode::Continuation)
          << "a frame of type " << static_cast<int>(frame->opcode);
      // A message in one frame must be one the sender sent, whole: a text "ping <n>" or
      // 512 bytes 0x5A.
      if (frame->fin && frame->opcode == Opcode::Text) {
        EXPECT_TRUE(frame->payload.starts_with("ping ")) << "a text of " << frame->payload;
      } else if (frame->fin && frame->opcode == Opcode::Binary) {
        EXPECT_EQ(frame->payload, std::string(512, '\x5A'));
      }
      if (frame->fin) ++messages_;
    }
    // The closing handshake as a server does it: its close, the client's answer, then
    // the end of TCP.
    if (stopping.graceful.load()) {
      peer.SendClose(1000, "Connection Closed");
      for (std::optional<Frame> frame = peer.ReadFrame(); frame && frame->opcode != Opcode::Close;
           frame = peer.ReadFrame()) {
      }
    }
    peer.HangUp();
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<RawWebSocketListener> listener_;  // the accept loop's while it runs
  std::shared_ptr<Stopping> stopping_;
  std::thread accepting_;
  std::vector<std::thread> sessions_;  // the accept loop's while it runs
  std::atomic<std::size_t> messages_{0};
};

TEST(ClientStress, AServerThatComesAndGoesWhileTheClientSends) {
  constexpr int kRounds = 30;
  ComingAndGoingServer server;
  server.Start();
  auto client = std::make_shared<TarvoClient>(server.Address(), true, false,
                                              TarvoClient::ReconnectSettings{-1, 2});
  ClientRecorder recorder(*client);
  Task<void> loop = client->StartTarvoClient();

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> wrongFailures{0};
  std::thread sender([&] {
    const std::vector<std::uint8_t> frame(512, 0x5A);
    for (std::size_t n = 0; !stop.load(); ++n) {
      if (!client->IsConnected()) {
        std::this_thread::yield();
        continue;
      }
      Task<void> send = n % 2 == 0 ? client->SendTextMessage("ping " + std::to_string(n))
                                   // The console's own frames go directly on the socket.
                                   : client->ClientWebSocket()->SendAsync(
                                         frame, WebSocketMessageType::Binary, true);
      AwaitEnd(send, "a send");
      if (!send.IsFaulted()) {
        ++sent;
        continue;
      }
      try {
        std::rethrow_exception(send.Exception());
      } catch (const ZelkTarvoException& failure) {
        if (failure.what() != TarvoMessages::ClientSendFailed) ++wrongFailures;
      } catch (const WebSocketException&) {
      } catch (...) {
        ++wrongFailures;
      }
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = server.MessagesReceived();
    recorder.WaitForCount(Kind::Connected, static_cast<std::size_t>(round) + 1, "Connected");
    Eventually([&] { return server.MessagesReceived() > before; }, "a message in this round");
    server.Stop(round % 2 == 0);
    // Every other round the server is back before the client has noticed it was gone.
    if (round % 4 < 2) {
      recorder.WaitForCount(Kind::ConnectionClosed, static_cast<std::size_t>(round) + 1,
                            "ConnectionClosed");
    }
    server.Start();
  }
  recorder.WaitForCount(Kind::Connected, kRounds + 1, "the last Connected");
  Eventually([&] { return client->IsConnected(); }, "the last connection");
  stop.store(true);
  sender.join();

  EXPECT_EQ(wrongFailures.load(), 0u);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_FALSE(loop.IsCompleted());
  EXPECT_TRUE(client->IsConnected());
  const std::vector<ClientEvent> events = recorder.Events();
  ASSERT_EQ(events.size(), 2u * kRounds + 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    ASSERT_EQ(events[i].kind, i % 2 == 0 ? Kind::Connected : Kind::ConnectionClosed)
        << "a connection's end reported twice, or a failed attempt reported";
    EXPECT_TRUE(events[i].isConnected);
    if (i % 2 == 1) {
      EXPECT_EQ(events[i].socket, events[i - 1].socket);
    } else if (i > 0) {
      EXPECT_NE(events[i].socket, events[i - 1].socket);
    }
  }
}

}  // namespace
}  // namespace ft
