#pragma once

// The connecting end of the channel: one WebSocket connection to ServerAddress, a receive
// loop that reports every received message (or every receive) on MessageReceived, and a
// reconnect policy for failures and closed connections.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/Event.h"
#include "channel/TarvoClientEventArgs.h"
#include "platform/AtomicSharedPtr.h"
#include "platform/Task.h"
#include "platform/WebSocket.h"

namespace ft {

// Create it with std::make_shared: its loop keeps it alive while it runs. Events are raised
// on the loop's thread, synchronously, in subscription order. IsConnected and
// ClientWebSocket may be read from any thread.
class TarvoClient : public std::enable_shared_from_this<TarvoClient> {
 public:
  // Attempt limit and retry pause; the defaults are -1 (no limit) and 100 ms.
  struct ReconnectSettings {
    int MaxTimes = -1;
    int TryDelayMilliseconds = 100;
  };

  TarvoClient(std::string serverAddress, bool autoReconnect, bool gatherFrames);
  TarvoClient(std::string serverAddress, bool autoReconnect, bool gatherFrames,
              ReconnectSettings reconnect);
  TarvoClient(const TarvoClient&) = delete;
  TarvoClient& operator=(const TarvoClient&) = delete;

  const std::string& ServerAddress() const { return serverAddress_; }
  bool IsConnected() const { return isConnected_.load(); }
  bool AutoReconnect() const { return autoReconnect_; }
  bool GatherFrames() const { return gatherFrames_; }
  int ReconnectMaxTimes() const { return reconnectMaxTimes_; }
  int ReconnectTryDelay() const { return reconnectTryDelay_; }

  // Size of each receive buffer, read anew for every message.
  int ReceiveBufferSize() const { return receiveBufferSize_.load(std::memory_order_relaxed); }
  void SetReceiveBufferSize(int size) { receiveBufferSize_.store(size, std::memory_order_relaxed); }

  Event<TarvoClient, std::shared_ptr<const TarvoClientEventArgs>> MessageReceived;
  Event<TarvoClient, EventArgs> ConnectionClosed;
  Event<TarvoClient, EventArgs> Connected;

  // The socket of the current (or last) connection attempt.
  std::shared_ptr<ft::ClientWebSocket> ClientWebSocket() const { return clientWebSocket_.load(); }

  // Runs the connection loop. Gives control back as soon as the first attempt waits or
  // has failed; the task ends when the loop ends, and fails only when a handler's failure
  // ends it.
  Task<void> StartTarvoClient();

  // One text message in one frame on the socket that ClientWebSocket holds now. Never
  // throws: a failure fails the task with ZelkTarvoException
  // "客户端发送文本到服务器时出现异常" and changes nothing.
  Task<void> SendTextMessage(std::optional<std::string> text);

  // As SendTextMessage, on the given socket: for a sender that keeps to the socket it took
  // once, whatever the client connects to meanwhile.
  static Task<void> SendTextMessageOn(std::shared_ptr<WebSocket> socket,
                                      std::optional<std::string> text);

 private:
  friend struct TarvoClientTestAccess;

  // Raises ConnectionClosed when a connection was established, then clears IsConnected.
  void RunClosingStep();
  // Gives the next attempt a socket that has never been connected.
  std::shared_ptr<ft::ClientWebSocket> ReplaceClientWebSocket();
  void RaiseError(const std::shared_ptr<ft::ClientWebSocket>& socket, std::string_view message,
                  std::exception_ptr cause);

  std::string serverAddress_;
  std::atomic<bool> isConnected_{false};
  bool autoReconnect_;
  bool gatherFrames_;
  int reconnectAttempts = -1;
  int reconnectMaxTimes_;
  std::atomic<int> receiveBufferSize_{1024};
  int reconnectTryDelay_;
  AtomicSharedPtr<ft::ClientWebSocket> clientWebSocket_;
};

}  // namespace ft
