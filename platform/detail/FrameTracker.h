#pragma once

// Follows the RFC 6455 frame boundaries of the bytes that a WebSocket stream reads from
// its transport, so that a receive can tell whether the data frame it is delivering has
// bytes left. Beast's stream does not say so for a frame that does not end its message:
// its read_size_hint cannot tell one byte left from none. Not thread-safe: it lives on
// the network thread.
//
// Its state stays bounded whatever a peer sends. An empty frame that does not end its
// message is never handed out and is not kept. Every other data frame is handed out unless
// the stream discards it (while a close is under way); since the stream reads at most a
// small buffer ahead of what it hands out, only the newest few frames can still be handed
// out, and older ones are forgotten.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace ft::detail {

namespace frame_tracker {

// Finds the end of an HTTP head, its "\r\n\r\n", in bytes seen one at a time.
class HttpHeadEnd {
 public:
  // Whether this byte ends the head.
  bool Feed(char c) {
    static constexpr char kTerminator[] = "\r\n\r\n";
    if (c == kTerminator[matched_]) return ++matched_ == 4;
    matched_ = c == '\r' ? 1 : 0;
    return false;
  }

 private:
  int matched_ = 0;
};

inline std::size_t HeaderLength(const std::uint8_t* header) {
  std::size_t length = 2;
  std::uint8_t shortLength = header[1] & 0x7F;
  if (shortLength == 126) length += 2;
  if (shortLength == 127) length += 8;
  if (header[1] & 0x80) length += 4;  // masking key
  return length;
}

// The payload length of a complete frame header.
inline std::uint64_t PayloadLength(const std::uint8_t* header) {
  std::uint64_t length = header[1] & 0x7F;
  if (length == 126) return (std::uint64_t{header[2]} << 8) | header[3];
  if (length == 127) {
    length = 0;
    for (int k = 2; k < 10; ++k) length = (length << 8) | header[k];
  }
  return length;
}

}  // namespace frame_tracker

class FrameTracker {
 public:
  // The bytes before the first frame are an HTTP response head (the client end reads the
  // server's handshake answer through the same stream as the frames after it).
  void ExpectHttpHead();

  // Bytes that the transport delivered, in order.
  void OnBytesRead(const std::uint8_t* bytes, std::size_t count);

  // The stream has handed out `count` payload bytes of its current data frame (0 for an
  // empty frame that ends its message). Returns whether that frame has no bytes left.
  bool OnPayloadDelivered(std::size_t count);

  // How many of the next `count` bytes, not yet shown to the tracker, to hand the stream
  // at once: the rest of the payload being read, or the headers up to and including the
  // next one of a frame with payload (all of them within the HTTP head), so that the
  // stream reads each payload apart from the headers.
  std::size_t PartLength(const std::uint8_t* bytes, std::size_t count) const;

  // Data frames held, for tests of the bound.
  std::size_t FramesHeld() const noexcept { return frames_.size(); }

  // More frames than the stream can have read and not yet handed out: Beast's WebSocket
  // stream reads through a buffer of 1536 bytes (or straight into the caller's buffer), and
  // a frame takes at least two bytes, so at most 769 (those in the buffer and the one being
  // handed out).
  static constexpr std::size_t kMostFramesHeld = 1024;

 private:
  enum class Phase { HttpHead, Header, Payload };

  void ParseHeaderByte(std::uint8_t byte);

  struct DataFrame {
    std::uint64_t left;  // payload bytes not yet handed out
    bool fin;
  };

  Phase phase_ = Phase::Header;
  frame_tracker::HttpHeadEnd headEnd_;
  std::uint8_t header_[14] = {};
  std::size_t headerHave_ = 0;
  std::uint64_t payloadToSkip_ = 0;  // of the frame being read from the transport
  std::deque<DataFrame> frames_;     // seen on the transport, not yet handed out whole
};

inline void FrameTracker::ExpectHttpHead() {
  phase_ = Phase::HttpHead;
  headEnd_ = {};
}

inline void FrameTracker::OnBytesRead(const std::uint8_t* bytes, std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    switch (phase_) {
      case Phase::HttpHead:
        if (headEnd_.Feed(static_cast<char>(bytes[i++]))) phase_ = Phase::Header;
        break;
      case Phase::Header:
        ParseHeaderByte(bytes[i++]);
        break;
      case Phase::Payload: {
        std::uint64_t take = std::min<std::uint64_t>(payloadToSkip_, count - i);
        i += static_cast<std::size_t>(take);
        payloadToSkip_ -= take;
        if (payloadToSkip_ == 0) phase_ = Phase::Header;
        break;
      }
    }
  }
}

inline std::size_t FrameTracker::PartLength(const std::uint8_t* bytes, std::size_t count) const {
  switch (phase_) {
    case Phase::HttpHead:
      return count;
    case Phase::Payload:
      return static_cast<std::size_t>(std::min<std::uint64_t>(payloadToSkip_, count));
    case Phase::Header:
      break;
  }
  // Up to the end of the next header of a frame with payload: the headers of empty frames
  // before it go along, so that a run of them is handed over in large pieces.
  if (headerHave_ == 0 && count >= 14) {
    const std::size_t length = frame_tracker::HeaderLength(bytes);
    if (frame_tracker::PayloadLength(bytes) > 0) return length;  // the usual data frame
  }
  std::uint8_t header[14];
  std::size_t have = headerHave_;
  std::copy(header_, header_ + have, header);
  std::size_t at = 0;
  while (at < count) {
    while (have < 2 && at < count) header[have++] = bytes[at++];
    if (have < 2) return count;
    const std::size_t length = frame_tracker::HeaderLength(header);
    while (have < length && at < count) header[have++] = bytes[at++];
    if (have < length) return count;
    have = 0;
    if (frame_tracker::PayloadLength(header) > 0) return at;
  }
  return count;
}

inline void FrameTracker::ParseHeaderByte(std::uint8_t byte) {
  header_[headerHave_++] = byte;
  if (headerHave_ < 2 || headerHave_ < frame_tracker::HeaderLength(header_)) return;

  const std::uint64_t length = frame_tracker::PayloadLength(header_);
  std::uint8_t opcode = header_[0] & 0x0F;
  bool fin = (header_[0] & 0x80) != 0;
  // Control frames carry no message data; the stream passes over an empty frame that does
  // not end its message without a delivery of its own.
  if (opcode < 8 && (length > 0 || fin)) {
    if (frames_.size() == kMostFramesHeld) frames_.pop_front();  // discarded by the stream
    frames_.push_back({length, fin});
  }

  headerHave_ = 0;
  payloadToSkip_ = length;
  phase_ = length > 0 ? Phase::Payload : Phase::Header;
}

inline bool FrameTracker::OnPayloadDelivered(std::size_t count) {
  if (frames_.empty()) return true;  // not seen on the transport: never read past it
  DataFrame& frame = frames_.front();
  if (count >= frame.left) {
    frames_.pop_front();
    return true;
  }
  frame.left -= count;
  return false;
}

}  // namespace ft::detail
