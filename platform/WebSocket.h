#pragma once

// The WebSocket operations that the channel and the console use, on either end of a
// connection (RFC 6455 framing by Boost.Beast in WebSocket.cpp). A socket object is
// shared (std::shared_ptr): the channel, its event records and the console's sender all
// refer to the same live connection.
//
// Thread safety: every operation may be called from any thread. Every socket lives on the
// network thread (ThreadPool.h): an operation called there starts at once, one called
// elsewhere is posted there once. One receive, one send and one close may be in progress
// at the same time. A second send while one is in flight is refused with
// WebSocketException (it would corrupt the stream); a close waits for a send in flight
// to finish before its close frame goes out. Tasks end on the network thread, and a
// coroutine that waits for one goes on there.
//
// Keep-alive: an open socket with a keep-alive interval sends a ping when a whole
// interval has passed without anything sent; it never drops a peer for being silent.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/Task.h"
#include "platform/Uri.h"

namespace ft {

enum class WebSocketState {
  None,           // a client socket that has not connected yet
  Connecting,     // a client socket during its opening handshake
  Open,           // data may flow both ways
  CloseSent,      // our close frame went out, the peer's has not arrived
  CloseReceived,  // the peer's close frame arrived (and was answered by the stream)
  Closed,         // the closing handshake has ended
  Aborted,        // the connection broke or was released
};

enum class WebSocketMessageType { Text, Binary, Close };

struct WebSocketReceiveResult {
  int Count = 0;  // bytes placed at the start of the buffer
  WebSocketMessageType MessageType = WebSocketMessageType::Binary;
  bool EndOfMessage = false;
  std::optional<std::uint16_t> CloseStatus;  // for a close only
  std::string CloseStatusDescription;        // for a close only
};

// Every failure of a socket operation (broken connection, refused send, protocol error).
class WebSocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebSocket {
 public:
  struct Impl;  // the Beast stream and its state; platform only

  explicit WebSocket(std::shared_ptr<Impl> impl);
  virtual ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  WebSocketState State() const;

  // Receives into the buffer, which must stay valid until the task ends. A receive fills
  // the buffer as far as the current frame allows and never delivers bytes of two
  // frames: a frame no longer than the buffer, an empty one included, arrives in one
  // receive. A close from the peer gives MessageType Close (Count 0), after the stream
  // has answered it. Fails with WebSocketException.
  Task<WebSocketReceiveResult> ReceiveAsync(std::span<std::uint8_t> buffer);

  // Sends the bytes as exactly one frame of a text or binary message (the first frame of
  // a message carries the type, later ones are continuations); `endOfMessage` ends the
  // message. The bytes must stay valid until the task ends. Text must be valid UTF-8.
  // A frame that ends its message completes once the socket has taken it; a frame inside
  // a message may complete once its bytes are held for the next socket write, which they
  // join. A failed socket write fails the next send, so a message reported sent whole has
  // reached the socket.
  Task<void> SendAsync(std::span<const std::uint8_t> bytes, WebSocketMessageType type,
                       bool endOfMessage);

  // The full closing handshake: sends a close frame with the status and description, then
  // waits for the peer's (bounded in time). Completes at once, without failing, when the
  // peer's close has already been answered.
  Task<void> CloseAsync(std::uint16_t status, std::string description);

  // Releases the connection at once (no closing handshake); later operations fail.
  void Dispose();

  // A fixed text naming the type.
  virtual std::string ToString() const;

 protected:
  std::shared_ptr<Impl> impl_;
};

// The connecting end. A socket connects once: a new attempt needs a new socket.
class ClientWebSocket : public WebSocket {
 public:
  ClientWebSocket();

  // Resolves the host, connects TCP (and TLS for "wss", verifying the server's
  // certificate chain and host name against the system's trust store) and runs the
  // opening handshake for the URI's path and query. Fails with WebSocketException,
  // also for a second call or a scheme other than "ws" and "wss".
  Task<void> ConnectAsync(const Uri& uri);

  std::string ToString() const override;
};

}  // namespace ft
