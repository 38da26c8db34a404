#pragma once

// For the WebSocket sources only: the byte stream under a Beast WebSocket stream, TCP or TLS
// over TCP behind one type, so that the WebSocket stream's templates are made once and the
// TLS machinery stays in WebSocketTransport.cpp. It shows every byte read to a FrameTracker,
// and it can hold back the close frame with which Beast answers a peer's close by itself,
// so that the answer carries the status and description that the application closes with.
// Under a client stream it sends nonces and masks of its own (ClientNonces.h): it swaps the
// handshake key, checks the server's answer against it, and re-masks every frame.
//
// One socket read takes in as much as has arrived (up to 64 KiB), and the stream's small
// reads are served from it. Writes are gathered: the bytes on the wire are those the stream
// wrote, in order, but a write that ends a data frame inside a message completes once its
// bytes are held, and they go out with the next ones, at the latest as soon as the stream
// has nothing more to write right away. The HTTP head, a control frame, the last frame of
// a message and a write that fills the buffer complete only once the socket has them. A
// failed socket write fails the next write.
// Not thread-safe: it lives on the network thread.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/FrameTracker.h"

namespace ft::detail {

class Transport {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // A connection that is already open (the server end).
  explicit Transport(boost::beast::tcp_stream tcp);
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();  // closes the socket

  executor_type get_executor() noexcept;

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          ReadSome(buffer, IoHandler(std::move(handler)));
        },
        token, FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Gathered& gathered) {
          WriteSome(gathered, IoHandler(std::move(handler)));
        },
        token, Gather(buffers));
  }

  FrameTracker& Tracker() noexcept;

  // A client end: the Sec-WebSocket-Key to send in place of the stream's `streamKey`. The
  // server's answer is then checked against it before the stream reads the answer (a wrong
  // Sec-WebSocket-Accept fails the stream's read with bad_sec_accept).
  std::string ReplaceHandshakeKey(std::string_view streamKey);

  // The next close frame written is the stream's own answer to the peer's close: keep it
  // back until AnswerClose or ReleaseClose.
  void HoldNextCloseFrame();
  // Writes this close frame in place of the held one (at once, or when it comes).
  void AnswerClose(std::vector<std::uint8_t> frame);
  // Lets the held close frame (or the one to come) go out as the stream made it.
  void ReleaseClose();
  // Fails the held close frame's write: the connection is being released.
  void AbortClose();

  // Closes the socket at once; pending operations fail.
  void Close() noexcept;

  void AsyncTeardown(boost::beast::role_type role, Handler handler);
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec);

  // A write's buffers, up to a fixed number (a write may write less than it is given).
  struct Gathered {
    std::array<boost::asio::const_buffer, 16> items;
    std::size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
  };

  struct State;

 private:
  explicit Transport(std::shared_ptr<State> state);
  friend class Connector;

  template <class Buffer, class Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return Buffer();
  }

  template <class Sequence>
  static Gathered Gather(const Sequence& buffers) {
    Gathered gathered;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered.count < gathered.items.size();
         ++it) {
      boost::asio::const_buffer piece(*it);
      if (piece.size() > 0) gathered.items[gathered.count++] = piece;
    }
    return gathered;
  }

  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  void WriteSome(const Gathered& buffers, IoHandler handler);
  // Lets the write held behind the close answer go on, if one is held.
  void WriteHeld();

  std::shared_ptr<State> state_;
};

// Found by argument-dependent lookup when a time limit of the WebSocket stream passes: the
// transport is the lowest layer that Beast sees.
inline void beast_close_socket(Transport& transport) { transport.Close(); }

// Found by argument-dependent lookup when the WebSocket stream ends its connection.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Transport& transport, TeardownHandler&& handler) {
  transport.AsyncTeardown(role, Transport::Handler(std::forward<TeardownHandler>(handler)));
}

inline void teardown(boost::beast::role_type role, Transport& transport,
                     boost::system::error_code& ec) {
  transport.Teardown(role, ec);
}

// A client connection in the making: name lookup, TCP connect and, for TLS, the handshake
// with the server's certificate chain and name checked against the system's trust store.
class PendingConnect {
 public:
  virtual ~PendingConnect() = default;
  // Stops the attempt (on the network thread): it ends with operation_aborted.
  virtual void Cancel() = 0;
};

using ConnectHandler =
    std::function<void(const boost::system::error_code&, std::optional<Transport>)>;

// Runs on `executor` (the network thread's); `done` is called there once. The time limit applies to
// the TCP connect and to the TLS handshake each.
std::shared_ptr<PendingConnect> Connect(boost::asio::any_io_executor executor, std::string host,
                                        std::uint16_t port, bool secure,
                                        std::chrono::milliseconds limit, ConnectHandler done);

}  // namespace ft::detail
