// A server that goes away and comes back many times while the client sends: the client
// always finds it again, reports every connection's end once, and nothing breaks (run
// under AddressSanitizer and ThreadSanitizer as well).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/TarvoClient.h"
#include "tests/channel/test_support_client.h"

namespace ft {
namespace {

using namespace test;
using Kind = ClientEvent::Kind;
using Stream = websocket::stream<tcp::socket>;

// A Beast WebSocket server on 127.0.0.1 that can be stopped and started again on the
// same port. Everything it does runs on the io thread.
class ComingAndGoingServer {
 public:
  explicit ComingAndGoingServer(IoThread& io) : io_(io), acceptor_(io.Context()) {}
  ~ComingAndGoingServer() {
    try {
      Stop(false);
    } catch (...) {
      // The io thread has stopped after a failed wait.
    }
  }

  std::string Address() const { return AddressOfPort(port_); }
  std::size_t MessagesReceived() const { return messages_.load(); }
  std::size_t Sessions() const { return sessions_.load(); }

  void Start() {
    io_.Call(
        [this] {
          const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port_);
          acceptor_.open(endpoint.protocol());
          acceptor_.set_option(tcp::acceptor::reuse_address(true));
          acceptor_.bind(endpoint);
          acceptor_.listen();
          port_ = acceptor_.local_endpoint().port();
          net::co_spawn(io_.Context(), AcceptLoop(), net::detached);
        },
        "start the server");
  }

  // Stops listening and ends every connection: with the closing handshake when
  // `graceful`, else by dropping TCP.
  void Stop(bool graceful) {
    io_.Call(
        [this, graceful] {
          boost::system::error_code ignored;
          acceptor_.close(ignored);
          for (const std::weak_ptr<Stream>& held : live_) {
            std::shared_ptr<Stream> ws = held.lock();
            if (!ws) continue;
            if (graceful && ws->is_open()) {
              ws->async_close(
                  websocket::close_reason(websocket::close_code::normal, "Connection Closed"),
                  [ws](boost::system::error_code) {});
            } else {
              ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
              ws->next_layer().close(ignored);
            }
          }
          live_.clear();
        },
        "stop the server");
  }

 private:
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (error) co_return;
      auto ws = std::make_shared<Stream>(std::move(socket));
      live_.push_back(ws);
      net::co_spawn(io_.Context(), Session(ws), net::detached);
    }
  }

  net::awaitable<void> Session(std::shared_ptr<Stream> ws) {
    auto [accepted] = co_await ws->async_accept(net::as_tuple(net::use_awaitable));
    if (accepted) co_return;
    ++sessions_;
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [error, size] = co_await ws->async_read(buffer, net::as_tuple(net::use_awaitable));
      if (error) co_return;
      buffer.consume(size);
      ++messages_;
    }
  }

  IoThread& io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::weak_ptr<Stream>> live_;  // io thread only
  std::atomic<std::size_t> messages_{0};
  std::atomic<std::size_t> sessions_{0};
};

TEST(ClientStress, AServerThatComesAndGoesWhileTheClientSends) {
  constexpr int kRounds = 30;
  IoThread io;
  ComingAndGoingServer server(io);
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
