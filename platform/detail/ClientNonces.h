#pragma once

// The client end's nonces and masks, drawn from SecureRandom in place of those of Beast's
// stream: the stream's generator (Boost 1.81) repeats its output, so that its handshake keys
// and masking keys repeat and can be predicted. The transport under a client stream swaps
// the handshake key and re-masks every frame the stream writes. Not thread-safe: each lives
// on the network thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/FrameTracker.h"

namespace ft::detail {

// The opening handshake's Sec-WebSocket-Key, ours in place of the stream's, and the check
// of the server's Sec-WebSocket-Accept against ours.
class ClientHandshakeKey {
 public:
  // Remembers the stream's key and returns a fresh one to send instead.
  std::string Replace(std::string_view streamKey);
  bool Replaced() const noexcept { return !ourKey_.empty(); }

  // Checks a whole response head ("\r\n\r\n" included): every Sec-WebSocket-Accept must be
  // the answer to our key, and each is rewritten to the answer to the stream's key (of the
  // same length), which the stream then checks as usual. False: an answer to another key
  // (the head is then left as it was). A head without the field is left to the stream.
  bool CheckAndRewriteAnswer(std::string& head) const;

  // The Sec-WebSocket-Accept value that answers `key`.
  static std::string AcceptFor(std::string_view key);

 private:
  std::string streamKey_;
  std::string ourKey_;
};

// Rewrites the bytes that a client stream writes: the HTTP request head passes unchanged;
// in each frame after it, the masking key is replaced by a fresh one and the payload
// re-masked with it (XOR with the old key and the new), so that the peer unmasks the same
// payload. A frame header cut between writes is held back until it is whole.
class ClientFrameRemasker {
 public:
  // Appends the rewritten form of `count` bytes to `out`.
  void Rewrite(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);
  // Between two frames, with nothing held back.
  bool AtFrameBoundary() const noexcept;

 private:
  enum class Phase { HttpHead, Header, Payload };
  void OnHeaderComplete(std::vector<std::uint8_t>& out);

  Phase phase_ = Phase::HttpHead;
  frame_tracker::HttpHeadEnd headEnd_;
  std::uint8_t header_[14] = {};
  std::size_t headerHave_ = 0;
  std::uint8_t delta_[4] = {};  // old key XOR new key
  std::uint64_t payloadLeft_ = 0;
  std::size_t maskAt_ = 0;
};

}  // namespace ft::detail
