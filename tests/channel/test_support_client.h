#pragma once

// Peers and probes for the channel client's tests: an io thread that runs every peer
// operation, a listening TCP endpoint on 127.0.0.1, connections that take the opening
// handshake from Beast and then speak raw frames (so a test sees exactly what went over
// the wire), a peer that hangs up on every connection, and a recorder of the client's
// events. Every wait is bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel/TarvoClient.h"
#include "channel/TarvoMessages.h"
#include "channel/ZelkTarvoException.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/bytes.h"
#include "tests/support/frame_codec.h"
#include "tests/support/free_port.h"

namespace ft {

// Reads the client's private attempt counter. Call it only on the loop's thread (inside
// an event handler), where the loop cannot be writing it.
struct TarvoClientTestAccess {
  static int ReconnectAttempts(const TarvoClient& client) { return client.reconnectAttempts; }
};

namespace test {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The thread that runs every peer operation. Declare it before the peers that use it, so
// that it is destroyed after them.
class IoThread {
 public:
  IoThread() : work_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  net::io_context& Context() { return io_; }

  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Runs the coroutine here and waits for its result (or rethrows its failure).
  template <class T>
  T Run(net::awaitable<T> operation, std::string_view what,
        std::chrono::milliseconds bound = kBound) {
    return Wait(net::co_spawn(io_, std::move(operation), net::use_future), what, bound);
  }

  // Runs the function here and waits for it.
  template <class Function>
  void Call(Function function, std::string_view what) {
    std::promise<void> done;
    std::future<void> future = done.get_future();
    net::post(io_, [&] {
      try {
        function();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    Wait(std::move(future), what, kBound);
  }

  template <class T>
  T Wait(std::future<T> future, std::string_view what, std::chrono::milliseconds bound) {
    if (future.wait_for(bound) != std::future_status::ready) DidNotFinish(what);
    return future.get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

struct Frame {
  Opcode opcode = Opcode::Continuation;
  bool fin = false;
  bool masked = false;
  Bytes payload;
};

// One accepted connection: the opening handshake by Beast, then raw frames on the TCP
// stream below it.
class PeerConnection {
 public:
  PeerConnection(IoThread& io, tcp::socket socket) : io_(io), ws_(std::move(socket)) {}
  ~PeerConnection() {
    try {
      CloseTcp();
    } catch (...) {
      // The io thread has stopped after a failed wait; nothing runs on the socket now.
    }
  }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void AcceptHandshake() { io_.Run(AcceptHandshakeOn(ws_), "the opening handshake"); }

  void WriteFrame(Opcode opcode, bool fin, std::span<const std::uint8_t> payload) {
    io_.Run(WriteOn(ws_.next_layer(), EncodeFrame(opcode, fin, payload, false)), "write a frame");
  }
  void WriteFrame(Opcode opcode, bool fin, std::string_view payload) {
    WriteFrame(opcode, fin, ToBytes(payload));
  }
  void WriteClose(std::uint16_t status, std::string_view reason) {
    WriteFrame(Opcode::Close, true, ClosePayload(status, reason));
  }

  // The next frame from the client, unmasked.
  Frame ReadFrame(std::chrono::milliseconds bound = kBound) {
    return io_.Run(ReadFrameOn(ws_.next_layer()), "read a frame", bound);
  }

  // Whether the client has closed TCP (the next read ends at the end of the stream).
  bool ReadsEndOfStream() {
    return io_.Run(ReadsEndOfStreamOn(ws_.next_layer()), "read to the end of the stream");
  }

  // Drops the connection without a closing handshake.
  void CloseTcp() {
    io_.Call(
        [this] {
          boost::system::error_code ignored;
          ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          ws_.next_layer().close(ignored);
        },
        "close TCP");
  }

 private:
  static net::awaitable<void> AcceptHandshakeOn(websocket::stream<tcp::socket>& ws) {
    co_await ws.async_accept(net::use_awaitable);
  }

  static net::awaitable<void> WriteOn(tcp::socket& socket, Bytes bytes) {
    co_await net::async_write(socket, net::buffer(bytes), net::use_awaitable);
  }

  static net::awaitable<Frame> ReadFrameOn(tcp::socket& socket) {
    std::uint8_t head[14];
    co_await net::async_read(socket, net::buffer(head, 2), net::use_awaitable);
    const std::size_t headSize = FrameHeadSize(head[1]);
    co_await net::async_read(socket, net::buffer(head + 2, headSize - 2), net::use_awaitable);
    const FrameHead decoded = DecodeFrameHead(head);
    Frame frame;
    frame.fin = decoded.fin;
    frame.opcode = decoded.opcode;
    frame.masked = decoded.masked;
    frame.payload.resize(decoded.length);
    co_await net::async_read(socket, net::buffer(frame.payload), net::use_awaitable);
    Unmask(decoded, frame.payload);
    co_return frame;
  }

  static net::awaitable<bool> ReadsEndOfStreamOn(tcp::socket& socket) {
    std::uint8_t byte;
    auto [error, count] =
        co_await socket.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
    co_return error == net::error::eof&& count == 0;
  }

  IoThread& io_;
  websocket::stream<tcp::socket> ws_;
};

// A listening TCP endpoint on 127.0.0.1.
class Listener {
 public:
  // Port 0 takes an ephemeral port; a given port is bound again even while old
  // connections to it linger.
  explicit Listener(IoThread& io, std::uint16_t port = 0) : io_(io), acceptor_(io.Context()) {
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }
  ~Listener() {
    try {
      io_.Call([this] { acceptor_.close(); }, "close the listener");
    } catch (...) {
      // The io thread has stopped after a failed wait.
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Address() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/"; }

  // The next connection, TCP only (no handshake yet).
  std::unique_ptr<PeerConnection> AcceptTcp(std::chrono::milliseconds bound = kBound) {
    return std::make_unique<PeerConnection>(
        io_, std::move(*io_.Run(AcceptOn(acceptor_), "accept a connection", bound)));
  }

  // Whether a connection arrives within the time; one that does is dropped.
  bool Accepts(std::chrono::milliseconds within) {
    return io_.Run(AcceptsOn(acceptor_, within), "wait for a connection", within + kBound);
  }

  // The next connection, with its opening handshake done.
  std::unique_ptr<PeerConnection> AcceptWebSocket(std::chrono::milliseconds bound = kBound) {
    std::unique_ptr<PeerConnection> connection = AcceptTcp(bound);
    connection->AcceptHandshake();
    return connection;
  }

 private:
  // In an optional: a future's value must be default-constructible.
  static net::awaitable<std::optional<tcp::socket>> AcceptOn(tcp::acceptor& acceptor) {
    co_return co_await acceptor.async_accept(net::use_awaitable);
  }

  static net::awaitable<bool> AcceptsOn(tcp::acceptor& acceptor, std::chrono::milliseconds within) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor, within);
    auto first = co_await (acceptor.async_accept(net::use_awaitable) ||
                           timer.async_wait(net::use_awaitable));
    co_return first.index() == 0;
  }

  IoThread& io_;
  tcp::acceptor acceptor_;
};

inline std::string AddressOfPort(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

// Accepts every connection and hangs up at once, so every connect attempt fails in its
// opening handshake. Keeps, per connection, when it hung up and what `observe` returned
// at that moment.
class HangUpPeer {
 public:
  struct Call {
    Clock::time_point hungUpAt;
    std::shared_ptr<void> observed;
  };

  HangUpPeer(IoThread& io, std::function<std::shared_ptr<void>()> observe)
      : io_(io),
        acceptor_(io.Context(), tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)),
        observe_(std::move(observe)) {
    loopEnded_ = net::co_spawn(io.Context(), AcceptLoop(), net::use_future);
  }
  ~HangUpPeer() {
    try {
      io_.Call([this] { acceptor_.close(); }, "close the hang-up peer");
      io_.Wait(std::move(loopEnded_), "end the hang-up peer", kBound);
    } catch (...) {
      // The io thread has stopped after a failed wait.
    }
  }
  HangUpPeer(const HangUpPeer&) = delete;
  HangUpPeer& operator=(const HangUpPeer&) = delete;

  std::string Address() const { return AddressOfPort(acceptor_.local_endpoint().port()); }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (error) co_return;
      Call call{Clock::now(), observe_ ? observe_() : nullptr};
      boost::system::error_code ignored;
      socket.close(ignored);
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
  }

  IoThread& io_;
  tcp::acceptor acceptor_;
  std::function<std::shared_ptr<void>()> observe_;
  std::future<void> loopEnded_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// What the client's handlers saw, one entry per call, in order.
struct ClientEvent {
  enum class Kind { Connected, ConnectionClosed, MessageReceived };
  Kind kind;
  bool isConnected;                                    // IsConnected inside the handler
  std::shared_ptr<ClientWebSocket> socket;             // ClientWebSocket inside the handler
  std::shared_ptr<const TarvoClientEventArgs> record;  // MessageReceived only
  int reconnectAttempts;                               // the attempt counter inside the handler
  Clock::time_point at;
};

// Subscribes to all three events of a client. The recorder's state outlives the test, as
// a client whose loop goes on in the background may still raise.
class ClientRecorder {
 public:
  explicit ClientRecorder(TarvoClient& client) : state_(std::make_shared<State>()) {
    using Kind = ClientEvent::Kind;
    client.Connected += [state = state_](TarvoClient& sender, const EventArgs&) {
      state->Add(sender, Kind::Connected, nullptr);
    };
    client.ConnectionClosed += [state = state_](TarvoClient& sender, const EventArgs&) {
      state->Add(sender, Kind::ConnectionClosed, nullptr);
    };
    client.MessageReceived +=
        [state = state_](TarvoClient& sender,
                         const std::shared_ptr<const TarvoClientEventArgs>& record) {
          state->Add(sender, Kind::MessageReceived, record);
        };
  }

  std::vector<ClientEvent> Events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  std::vector<ClientEvent> Of(ClientEvent::Kind kind) const {
    std::vector<ClientEvent> selected;
    for (const ClientEvent& event : Events()) {
      if (event.kind == kind) selected.push_back(event);
    }
    return selected;
  }

  std::size_t Count(ClientEvent::Kind kind) const { return Of(kind).size(); }

  // Waits until at least `count` events of the kind have been recorded.
  void WaitForCount(ClientEvent::Kind kind, std::size_t count, std::string_view what,
                    std::chrono::milliseconds bound = kBound) const {
    std::unique_lock lock(state_->mutex);
    const bool reached = state_->changed.wait_for(lock, bound, [&] {
      std::size_t seen = 0;
      for (const ClientEvent& event : state_->events) seen += event.kind == kind ? 1 : 0;
      return seen >= count;
    });
    if (!reached) DidNotFinish(what);
  }

 private:
  struct State {
    void Add(TarvoClient& client, ClientEvent::Kind kind,
             std::shared_ptr<const TarvoClientEventArgs> record) {
      ClientEvent event{kind,
                        client.IsConnected(),
                        client.ClientWebSocket(),
                        std::move(record),
                        TarvoClientTestAccess::ReconnectAttempts(client),
                        Clock::now()};
      {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
      }
      changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ClientEvent> events;
  };

  std::shared_ptr<State> state_;
};

// A client on a listener of its own, its first connection accepted with the opening
// handshake done and Connected raised: the opening that most client tests share.
// `prepare` runs before the client starts (a handler, a buffer size).
struct ConnectedClient {
  using Make = std::function<std::shared_ptr<TarvoClient>(const std::string& address)>;
  using Prepare = std::function<void(TarvoClient&)>;

  explicit ConnectedClient(const Make& make, const Prepare& prepare = {})
      : listener(io),
        client(make(listener.Address())),
        recorder(*client),
        loop(Started(*client, prepare)),
        connection(listener.AcceptWebSocket()) {
    recorder.WaitForCount(ClientEvent::Kind::Connected, 1, "Connected");
  }

  // A client without automatic reconnection. Only a bool, so that a lambda for `make`
  // never takes this form.
  template <std::same_as<bool> Bool = bool>
  explicit ConnectedClient(Bool gatherFrames = false, const Prepare& prepare = {})
      : ConnectedClient(
            [gatherFrames](const std::string& address) {
              return std::make_shared<TarvoClient>(address, false, gatherFrames);
            },
            prepare) {}

  ConnectedClient(const ConnectedClient&) = delete;
  ConnectedClient& operator=(const ConnectedClient&) = delete;

  IoThread io;
  Listener listener;
  std::shared_ptr<TarvoClient> client;
  ClientRecorder recorder;
  Task<void> loop;
  std::unique_ptr<PeerConnection> connection;

 private:
  static Task<void> Started(TarvoClient& started, const Prepare& prepare) {
    if (prepare) prepare(started);
    return started.StartTarvoClient();
  }
};

// Checks an Error record: the fixed message, a cause, no text, no bytes, the end flag and
// the client's socket.
inline void ExpectErrorRecord(const ClientEvent& event, std::string_view message) {
  ASSERT_EQ(event.kind, ClientEvent::Kind::MessageReceived);
  ASSERT_TRUE(event.record);
  const TarvoClientEventArgs& record = *event.record;
  EXPECT_EQ(record.MessageType(), BackMessageType::Error);
  EXPECT_EQ(record.CurrentWebSocket(), event.socket);
  EXPECT_FALSE(record.TextMessage().has_value());
  EXPECT_FALSE(record.BinaryMessage());
  EXPECT_TRUE(record.EndOfMessage());
  const auto* failure = dynamic_cast<const ZelkTarvoException*>(record.Exception().get());
  ASSERT_NE(failure, nullptr) << "the record's exception is not a ZelkTarvoException";
  EXPECT_EQ(failure->what(), message);
  EXPECT_TRUE(failure->InnerException()) << "the failure's cause is missing";
}

// Checks that the task failed with ZelkTarvoException "客户端发送文本到服务器时出现异常"
// and a cause.
inline void ExpectSendFailed(const Task<void>& task) {
  AwaitEnd(task, "the send");
  ASSERT_TRUE(task.IsFaulted()) << "the send did not fail";
  try {
    std::rethrow_exception(task.Exception());
  } catch (const ZelkTarvoException& failure) {
    EXPECT_EQ(failure.what(), TarvoMessages::ClientSendFailed);
    EXPECT_TRUE(failure.InnerException()) << "the failure's cause is missing";
  } catch (...) {
    ADD_FAILURE() << "the send failed with something other than ZelkTarvoException";
  }
}

}  // namespace test
}  // namespace ft
