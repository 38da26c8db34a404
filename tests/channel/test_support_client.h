#pragma once

// Peers and probes for the channel client's tests, on the shared raw peer (so a test sees
// exactly what went over the wire): the client's connections accepted and its frames
// read, a peer that hangs up on every connection, and a recorder of the client's events.
// Every wait is bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "tests/support/raw_peer.h"

namespace ft {

// Reads the client's private attempt counter. Call it only on the loop's thread (inside
// an event handler), where the loop cannot be writing it.
struct TarvoClientTestAccess {
  static int ReconnectAttempts(const TarvoClient& client) { return client.reconnectAttempts; }
};

namespace test {

using Clock = std::chrono::steady_clock;

// The next connection of the client, with its opening handshake checked and answered; a
// handshake that fails ends the test.
inline std::unique_ptr<RawWebSocket> AcceptClient(RawWebSocketListener& listener) {
  std::unique_ptr<RawWebSocket> peer = listener.Accept();
  if (!peer) DidNotFinish("the client's opening handshake");
  return peer;
}

// The next data or close frame from the client; one that does not come in time ends the
// test, the end of the connection instead fails it.
inline Frame ReadClientFrame(RawWebSocket& peer) {
  std::optional<Frame> frame = peer.ReadFrame();
  if (frame) return *std::move(frame);
  if (!peer.Ended()) DidNotFinish("a frame from the client");
  ADD_FAILURE() << "the connection ended before a frame came";
  return {};
}

inline std::string AddressOfPort(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

// Accepts every connection and hangs up at once, so every connect attempt fails in its
// opening handshake. Keeps, per connection, when it hung up and what the observer given
// to Observe returned at that moment, while the attempt was still under way.
class HangUpPeer {
 public:
  struct Call {
    Clock::time_point hungUpAt;
    std::shared_ptr<void> observed;
  };

  HangUpPeer() : thread_([this] { AcceptLoop(); }) {}
  ~HangUpPeer() {
    stop_.store(true);
    thread_.join();
  }
  HangUpPeer(const HangUpPeer&) = delete;
  HangUpPeer& operator=(const HangUpPeer&) = delete;

  std::string Address() const { return listener_.Url(); }

  // From now on `observe` is called at every hang-up, on the peer's thread.
  void Observe(std::function<std::shared_ptr<void>()> observe) {
    std::lock_guard lock(mutex_);
    observe_ = std::move(observe);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      // A short wait, so that the destructor's stop is seen soon.
      if (!listener_.HasPendingConnection(10ms)) continue;
      std::function<std::shared_ptr<void>()> observe;
      {
        std::lock_guard lock(mutex_);
        observe = observe_;
      }
      Call call{Clock::now(), observe ? observe() : nullptr};
      listener_.AcceptAndDrop(0ms);
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
  }

  RawWebSocketListener listener_;  // the accept loop's only, but for its port
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::function<std::shared_ptr<void>()> observe_;  // under the mutex
  std::vector<Call> calls_;                         // under the mutex
  std::thread thread_;  // last, so that it starts after the rest is made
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
      : client(make(listener.Url())),
        recorder(*client),
        loop(Started(*client, prepare)),
        connection(AcceptClient(listener)) {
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

  RawWebSocketListener listener;
  std::shared_ptr<TarvoClient> client;
  ClientRecorder recorder;
  Task<void> loop;
  std::unique_ptr<RawWebSocket> connection;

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
