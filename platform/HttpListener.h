#pragma once

// A small HTTP/1.1 listener with WebSocket upgrade (Boost.Beast underneath), shaped after
// what the channel server expects of a listener: URL prefixes, a start, and a wait for the
// next request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/HeaderCollection.h"
#include "platform/HttpListenerException.h"
#include "platform/Task.h"
#include "platform/Uri.h"
#include "platform/WebSocket.h"

namespace ft {

class HttpListenerRequest {
 public:
  struct Impl;
  explicit HttpListenerRequest(std::shared_ptr<Impl> impl);

  // The URL as the client named it: scheme, Host header, path and query.
  const std::shared_ptr<const Uri>& Url() const;
  // The peer's IP address as text, without the port (an IPv4 peer in dotted form).
  const std::string& RemoteIp() const;
  // An RFC 6455 opening handshake.
  bool IsWebSocketRequest() const;
  const std::string& HttpMethod() const;
  const std::shared_ptr<const HeaderCollection>& Headers() const;
  // Decoded query parameters.
  const std::shared_ptr<const NameValueCollection>& QueryString() const;
  // The charset that the Content-Type declares, if any.
  std::optional<std::string> ContentCharset() const;

  // Reads the whole body (empty when there is none). Fails with HttpListenerException.
  Task<std::vector<std::uint8_t>> ReadBodyAsync();
  // Closes the body stream; unread body bytes are discarded.
  void CloseBody();

  std::string ToString() const;  // a fixed text naming the type

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpListenerResponse {
 public:
  struct Impl;
  explicit HttpListenerResponse(std::shared_ptr<Impl> impl);

  void SetStatusCode(int status);
  void AddHeader(std::string name, std::string value);
  // Writes the response with this body and ends the connection.
  Task<void> CloseAsync(std::string body = {});
  // Ends the connection without an answer.
  void Abort();

  std::string ToString() const;  // a fixed text naming the type

 private:
  std::shared_ptr<Impl> impl_;
};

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

class HttpListener {
 public:
  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // "http://" host ":" port path, the path ending in "/"; host "*" or "+" means every
  // interface (IPv4 and IPv6). Port 0 binds a free port (see LocalPorts). Fails with
  // HttpListenerException for a malformed prefix and for "https".
  void AddPrefix(const std::string& prefix);

  // Binds and listens on every registered prefix. Fails with HttpListenerException when
  // a port cannot be bound.
  void Start();
  bool IsListening() const;

  // The next request whose head has been read, routed to the longest matching prefix
  // (one that matches none is answered 404 here and never delivered). Malformed requests
  // are answered 400 and closed here; a peer that sends nothing or dribbles is dropped
  // after 30 s. Fails with HttpListenerException when the listener stops delivering.
  Task<std::shared_ptr<HttpListenerContext>> GetContextAsync();

  // The ports actually bound, in the order of the prefixes (for prefixes with port 0).
  std::vector<std::uint16_t> LocalPorts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ft
