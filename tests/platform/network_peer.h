/*
 * Drives one TCP connection by hand, so that a test decides which bytes go out and sees which come
 * back. Incoming bytes pass through one buffer: Fill appends what the socket delivers, and the
 * read methods take from its front, so an HTTP head and the frames behind it can arrive in any
 * split. Reading from the socket directly would miss bytes already buffered. UpgradedRawClient
 * joins these steps into a connection ready for frames.
 */
#pragma once

// Test helpers for the network tests: a raw TCP peer that reads and writes exact
// WebSocket frames and HTTP bytes.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Task.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/frame_codec.h"

namespace ft::test {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The i / 251 term breaks the repeat every 256 bytes: with seed 0, byte 0 is 0 but byte 256 is
// 1792 + 1, cut to 1. Data misplaced by 256 bytes therefore shows in a comparison.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  return bytes;
}

struct ReadFrameResult {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  bool masked = false;
  std::vector<std::uint8_t> maskKey;  // four bytes when masked
  std::vector<std::uint8_t> payload;
};

// A blocking TCP connection for writing and reading exact bytes. Bounded by the watchdog.
class RawPeer {
 public:
  RawPeer() : io_(std::make_unique<boost::asio::io_context>()), socket_(*io_) {}
  // io_ stays null here: the socket runs on a context owned elsewhere, which must outlive this
  // peer.
  explicit RawPeer(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  static RawPeer Connect(std::uint16_t port, const char* address = "127.0.0.1") {
    RawPeer peer;
    peer.socket_.connect({boost::asio::ip::make_address(address), port});
    peer.socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    return peer;
  }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  void Write(std::string_view text) { boost::asio::write(socket_, boost::asio::buffer(text)); }
  void Write(const std::vector<std::uint8_t>& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }

  // Bytes up to and including "\r\n\r\n" (kept bytes after it stay for later reads).
  std::string ReadHead() {
    for (;;) {
      std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
      }
      // When the connection ends early, the unfinished head is returned as it is, possibly empty.
      if (!Fill()) return std::exchange(pending_, {});
    }
  }

  std::vector<std::uint8_t> ReadExactly(std::size_t count) {
    while (pending_.size() < count) {
      // The bytes that did arrive stay in pending_ when this throws.
      if (!Fill()) throw std::runtime_error("the connection ended");
    }
    std::vector<std::uint8_t> bytes(pending_.begin(),
                                    pending_.begin() + static_cast<std::ptrdiff_t>(count));
    pending_.erase(0, count);
    return bytes;
  }

  ReadFrameResult ReadFrame() {
    std::vector<std::uint8_t> head = ReadExactly(2);
    // The second byte gives the head's full size. A masked five-byte frame has a head of 6 bytes,
    // so 4 more are read; an unmasked one has 2, and ReadExactly(0) returns without touching the
    // socket.
    const std::vector<std::uint8_t> rest = ReadExactly(FrameHeadSize(head[1]) - 2);
    head.insert(head.end(), rest.begin(), rest.end());
    const FrameHead decoded = DecodeFrameHead(head.data());
    ReadFrameResult frame;
    frame.fin = decoded.fin;
    frame.opcode = decoded.opcode;
    frame.masked = decoded.masked;
    if (frame.masked) frame.maskKey.assign(decoded.mask.begin(), decoded.mask.end());
    frame.payload = ReadExactly(static_cast<std::size_t>(decoded.length));
    Unmask(decoded, frame.payload);
    return frame;
  }

  // Reads until the peer ends the connection; returns everything read.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(pending_, {});
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  bool Fill() {
    char chunk[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
    // The end of the stream and a real error look the same to callers.
    if (ec) return false;
    pending_.append(chunk, n);
    return true;
  }

  // Declared before socket_ so that it is destroyed after it, and held by pointer so that the
  // context keeps its address when a peer is moved.
  std::unique_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

// A raw client that has done the opening handshake.
inline RawPeer UpgradedRawClient(std::uint16_t port) {
  RawPeer peer = RawPeer::Connect(port);
  peer.Write(UpgradeRequest(port));
  // Bytes that arrive behind the head stay in the peer, so an early frame is not lost.
  std::string head = peer.ReadHead();
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
  return peer;
}

}  // namespace ft::test
