// Many connections at once: 500 peers exchange messages while others connect and drop.
// Nothing may be lost and every connection must end with its close record.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

// Loads a server in this process with WebSocket clients on loopback. The client coroutines share
// one io_context run by the test's own thread, while the server's handlers count texts and closes
// in atomics. The exchangers first gather at a timer until all are connected, then each waits for
// the echo of one text before sending the next, while one more coroutine connects and drops. Once
// the io_context has run dry, the client tallies are compared with the server's counts.
constexpr int Exchangers = 500;
constexpr int MessagesEach = 20;
// One coroutine makes these attempts in turn. i % 4 picks the manner, so 75 leave before the
// handshake and 225 are upgraded if nothing fails.
constexpr int Droppers = 300;

// Client-side tallies; the client runs on one thread, so plain numbers do.
struct Tally {
  // The timer serves as a gate: cancelling it releases the waiters, and its expiry is the
  // fallback.
  explicit Tally(asio::io_context& io) : allConnected(io) {}
  asio::steady_timer allConnected;
  int connected = 0;
  int echoes = 0;
  int wrongEchoes = 0;
  int finished = 0;
  int failed = 0;
  int droppersDone = 0;
  int droppersUpgraded = 0;
  std::string firstFailure;
};

asio::awaitable<void> Exchange(std::uint16_t port, int id, Tally& tally) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  try {
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    // Every exchanger holds its connection open before any of them talks.
    if (++tally.connected == Exchangers) {
      // Wakes all waiters at once. No wake-up is lost, since counting and starting the wait happen
      // on one thread without a suspension in between.
      tally.allConnected.cancel();
    } else {
      beast::error_code ignored;
      // A cancelled wait completes with operation_aborted, which would throw here and count the
      // peer as failed.
      co_await tally.allConnected.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    beast::flat_buffer buffer;
    for (int i = 0; i < MessagesEach; ++i) {
      // Peer 7 sends s7-3 as its fourth message. No two texts are alike, so an echo meant for
      // another peer or turn counts as wrong.
      const std::string text = "s" + std::to_string(id) + "-" + std::to_string(i);
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
      // async_read appends, so without this the second comparison would see two echoes.
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (beast::buffers_to_string(buffer.data()) == "echo: " + text) {
        ++tally.echoes;
      } else {
        ++tally.wrongEchoes;
      }
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    ++tally.finished;
  } catch (const std::exception& e) {
    if (tally.failed++ == 0) tally.firstFailure = e.what();
  }
}

// Connects and goes away again, in three manners, one after another.
asio::awaitable<void> ConnectAndDrop(std::uint16_t port, Tally& tally) {
  for (int i = 0; i < Droppers; ++i) {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    try {
      co_await beast::get_lowest_layer(ws).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      if (i % 4 == 3) {
        // Gone before the handshake.
        beast::get_lowest_layer(ws).socket().close();
        // Skips the upgrade count: without a handshake no close record is expected.
        continue;
      }
      co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      ++tally.droppersUpgraded;
      if (i % 4 == 0) {
        // The d prefix keeps this text out of the server's count and gets no reply, as its handler
        // takes only texts starting with s.
        const std::string text = "d" + std::to_string(i);
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
      }
      if (i % 4 == 2) {
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
      } else {
        beast::get_lowest_layer(ws).socket().close();
      }
    } catch (const std::exception& e) {
      if (tally.failed++ == 0) tally.firstFailure = std::string("dropper: ") + e.what();
    }
  }
  ++tally.droppersDone;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Client and server sockets share this process's limit. The sum is 4 * 564 = 2256.
  const rlim_t needed = 4 * (Exchangers + 64);
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, needed) << "too few file descriptors for the load";
}

TEST(ServerLoadTest, FiveHundredPeersExchangeWhileOthersConnectAndDrop) {
  RaiseDescriptorLimit();
  // A failed ASSERT returns only from the helper it stands in, so the test must stop itself.
  if (HasFatalFailure()) return;
  auto server = MakeServer(false);
  auto texts = std::make_shared<std::atomic<int>>(0);
  auto closes = std::make_shared<std::atomic<int>>(0);
  server->MessageReceived +=
      [texts, replies = std::make_shared<ReplyQueue>()](TarvoServer&, const Record& r) {
        if (r->MessageType() != BackMessageType::Text || r->TextMessage()->rfind("s", 0) != 0)
          return;
        ++*texts;
        replies->Reply(r, "echo: " + *r->TextMessage());
      };
  server->ConnectionClosed += [closes](TarvoServer&, const Record&) { ++*closes; };
  const std::uint16_t port = StartServer(*server);

  asio::io_context io;
  Tally tally(io);
  // Shorter than the 80 seconds of the run, so waiters still get released if some peer fails to
  // connect.
  tally.allConnected.expires_after(std::chrono::seconds(60));
  for (int id = 0; id < Exchangers; ++id) {
    asio::co_spawn(io, Exchange(port, id, tally), asio::detached);
  }
  asio::co_spawn(io, ConnectAndDrop(port, tally), asio::detached);
  io.run_for(std::chrono::seconds(80));
  // run_for also returns when its time is up; stopped() is true only if the work ran out.
  if (!io.stopped()) {
    DidNotFinish("the exchangers (" + std::to_string(tally.finished) + " of " +
                 std::to_string(Exchangers) + " finished, " + std::to_string(tally.connected) +
                 " connected)");
  }

  EXPECT_EQ(tally.failed, 0) << tally.firstFailure;
  EXPECT_EQ(tally.finished, Exchangers);
  EXPECT_EQ(tally.echoes, Exchangers * MessagesEach);
  EXPECT_EQ(tally.wrongEchoes, 0);
  EXPECT_EQ(tally.droppersDone, 1);
  EXPECT_EQ(texts->load(), Exchangers * MessagesEach);

  // Every upgraded connection, however it ended, reports its close.
  const int connections = Exchangers + tally.droppersUpgraded;
  // Waiting for at least the expected number, 725 in a full run, lets the equality check below
  // catch surplus records too.
  Eventually([&] { return closes->load() >= connections; }, "the close records");
  EXPECT_EQ(closes->load(), connections);
}

}  // namespace
}  // namespace ft::test
