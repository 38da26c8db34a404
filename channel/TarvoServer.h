#pragma once

// The channel's WebSocket message server: listens behind HTTP listener prefixes, reports
// every connection, every received piece of a message, failures and closes as event
// records, and hands plain HTTP requests to RequestReceived without answering them.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "channel/Event.h"
#include "channel/TarvoRequestEventArgs.h"
#include "channel/TarvoServerEventArgs.h"
#include "platform/HeaderCollection.h"
#include "platform/HttpListener.h"
#include "platform/Task.h"
#include "platform/Uri.h"
#include "platform/WebSocket.h"

namespace ft {

// Create it with std::make_shared: its loops keep it alive while they run. It has no stop
// operation; once started it serves for the life of the process.
//
// Events are raised on the loop that produced them (the accept loop, or the receive loop
// of one connection), synchronously, in subscription order; loops of different
// connections raise at the same time, so handlers must allow concurrent calls.
// Subscribing is safe from any thread at any time.
class TarvoServer : public std::enable_shared_from_this<TarvoServer> {
 public:
  using RecordEvent = Event<TarvoServer, std::shared_ptr<const TarvoServerEventArgs>>;

  TarvoServer(bool gatherFrames, std::vector<std::string> listenPrefixes);
  TarvoServer(const TarvoServer&) = delete;
  TarvoServer& operator=(const TarvoServer&) = delete;

  const std::vector<std::string>& ListenPrefixes() const { return listenPrefixes_; }

  RecordEvent MessageReceived;
  RecordEvent ClientConnected;
  Event<TarvoServer, EventArgs> ServerStarted;
  RecordEvent ConnectionClosed;
  Event<TarvoServer, std::shared_ptr<const TarvoRequestEventArgs>> RequestReceived;

  // Bytes per receive of each connection loop, read anew at every iteration.
  int ReceiveBufferSize() const { return receiveBufferSize_.load(std::memory_order_relaxed); }
  void SetReceiveBufferSize(int size) { receiveBufferSize_.store(size, std::memory_order_relaxed); }

  bool IsListening() const { return isListening_.load(); }
  bool GatherFrames() const { return gatherFrames_; }

  // Registers the prefixes, starts the listener and raises ServerStarted, all on the
  // caller's thread before it returns; then accepts in the background. Never throws: a
  // failure fails the task with ZelkTarvoException "启动服务器时发生异常".
  Task<void> StartTarvoServer();

  // The ports the listener bound, in prefix order (after the start; for port 0 in tests).
  std::vector<std::uint16_t> LocalPorts() const { return listener->LocalPorts(); }

 private:
  // What one connection loop keeps for its whole life; every record it raises carries
  // these same objects.
  struct Connection {
    std::shared_ptr<WebSocket> webSocket;
    std::shared_ptr<const Uri> requestUrl;
    std::string ipAddress;
    std::shared_ptr<const HeaderCollection> headers;
  };

  // What the accept loop takes of a plain request and hands on.
  struct PlainRequest {
    std::shared_ptr<const Uri> requestUrl;
    std::string ipAddress;
    std::shared_ptr<HttpListenerRequest> request;
    std::shared_ptr<HttpListenerResponse> response;
    std::string method;
    std::shared_ptr<const HeaderCollection> headers;
    std::shared_ptr<const NameValueCollection> queryString;
  };

  // Hands one request on; a failure that concerns this request alone ends here.
  Task<void> HandleRequest(std::shared_ptr<HttpListenerContext> context);
  void HandlePlainRequest(PlainRequest plain);
  static Task<void> ReadPostBody(std::shared_ptr<TarvoServer> self, PlainRequest plain);

  // Starts the connection's receive loop without waiting for it; the loop runs on this
  // thread up to its first wait.
  void TarvoClientConnected(std::shared_ptr<WebSocket> webSocket,
                            std::shared_ptr<const Uri> requestUrl, std::string ipAddress,
                            std::shared_ptr<const HeaderCollection> headers);
  static Task<void> ConnectionLoop(std::shared_ptr<TarvoServer> self, Connection connection);
  void RaiseError(const Connection& connection, std::exception_ptr failure);
  void RaiseConnectionClosed(const Connection& connection);

  std::vector<std::string> listenPrefixes_;
  std::atomic<int> receiveBufferSize_{1024};
  std::unique_ptr<HttpListener> listener;
  std::atomic<bool> isListening_{false};
  bool gatherFrames_;
  std::atomic<bool> started_{false};
};

}  // namespace ft
