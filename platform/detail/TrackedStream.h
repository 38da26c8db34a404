/*
 * Passes reads and writes through to the wrapped transport and, when a read finishes, hands the
 * received bytes to the tracker before the reader above learns of them. The tracker thus sees the
 * bytes in the order they were read and is up to date by the time the WebSocket layer parses them.
 * Writes go straight down, untracked. When the WebSocket layer ends the connection, the two free
 * functions pass the teardown on to the wrapped transport.
 */
#pragma once

// For WebSocket.cpp only: the layer between a Beast WebSocket stream and its transport
// (TCP, or TLS over TCP) that shows every byte read to a FrameTracker.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/detail/FrameTracker.h"

namespace ft::detail {

template <class Next>
class TrackedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit TrackedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  FrameTracker& Tracker() noexcept { return tracker_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  template <class MutableBufferSequence>
  struct ReadOp {
    // Held by reference, so the stream must stay where it is while a read is pending.
    TrackedStream& stream;
    MutableBufferSequence buffers;
    // The operation is called once to start the read and once more with its result; this flag
    // tells the two calls apart.
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t count = 0) {
      if (!started) {
        started = true;
        stream.next_.async_read_some(buffers, std::move(self));
        return;
      }
      // A read may fill less than the buffers hold, so the tracker gets the first `count` bytes
      // and no more: 10 bytes over pieces of 4 and 16 are shown as 4, then 6.
      std::size_t left = count;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::mutable_buffer piece(*it);
        std::size_t n = std::min(left, piece.size());
        stream.tracker_.OnBytesRead(static_cast<const std::uint8_t*>(piece.data()), n);
        left -= n;
      }
      self.complete(ec, count);
    }
  };

  Next next_;
  FrameTracker tracker_;
};

// Found by argument-dependent lookup when the WebSocket stream ends its connection.
template <class Next>
void teardown(boost::beast::role_type role, TrackedStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  // Unqualified, so that lookup also finds an overload made for the wrapped layer's own type.
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, TrackedStream<Next>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace ft::detail
