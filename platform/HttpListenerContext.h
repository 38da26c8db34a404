#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/HeaderCollection.h"
#include "platform/HttpListenerRequest.h"
#include "platform/HttpListenerResponse.h"
#include "platform/Task.h"
#include "platform/WebSocket.h"

namespace ft {

struct WebSocketContext {
  std::shared_ptr<WebSocket> Socket;
  std::shared_ptr<const HeaderCollection> Headers;  // of the upgrade request
};

class HttpListenerContext {
 public:
  struct Impl;
  explicit HttpListenerContext(std::shared_ptr<Impl> impl);

  const std::shared_ptr<HttpListenerRequest>& Request() const;
  const std::shared_ptr<HttpListenerResponse>& Response() const;

  // Accepts the upgrade. `subProtocol` none: the answer names no sub-protocol, whatever
  // the peer offers. `keepAlive`: a ping goes out when nothing else was sent for this
  // long; a silent peer is never dropped for it. Fails with WebSocketException.
  Task<WebSocketContext> AcceptWebSocketAsync(std::optional<std::string> subProtocol,
                                              std::chrono::seconds keepAlive);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ft
