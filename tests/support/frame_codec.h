#pragma once

// The WebSocket frame layout, written and read by hand, for peers that must send frames a
// WebSocket library would never send and see every frame exactly as it went over the wire.
// Byte containers of either kind (std::string or std::vector<std::uint8_t>) are accepted.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ft::test {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The mask key of every masked frame the test peers send.
inline constexpr std::array<std::uint8_t, 4> kMaskKey = {0x12, 0x34, 0x56, 0x78};

// One frame in wire form with the shortest length form. `firstByte` is the opcode and may
// carry reserved bits; `fin` sets the final bit. A client's frames are masked.
template <class Out = std::vector<std::uint8_t>, class Payload = std::vector<std::uint8_t>>
Out EncodeFrame(std::uint8_t firstByte, bool fin, const Payload& payload, bool masked) {
  using Byte = typename Out::value_type;
  Out frame;
  const std::uint64_t size = payload.size();
  frame.reserve(static_cast<std::size_t>(size) + 14);
  frame.push_back(static_cast<Byte>((fin ? 0x80 : 0x00) | firstByte));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  if (size < 126) {
    frame.push_back(static_cast<Byte>(maskBit | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<Byte>(maskBit | 126));
    frame.push_back(static_cast<Byte>(size >> 8));
    frame.push_back(static_cast<Byte>(size & 0xFF));
  } else {
    frame.push_back(static_cast<Byte>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<Byte>((size >> shift) & 0xFF));
    }
  }
  if (masked) {
    for (std::uint8_t k : kMaskKey) frame.push_back(static_cast<Byte>(k));
  }
  std::size_t i = 0;
  for (auto byte : payload) {
    const auto value = static_cast<std::uint8_t>(byte);
    frame.push_back(static_cast<Byte>(masked ? value ^ kMaskKey[i++ % 4] : value));
  }
  return frame;
}

template <class Out = std::vector<std::uint8_t>, class Payload = std::vector<std::uint8_t>>
Out EncodeFrame(Opcode opcode, bool fin, const Payload& payload, bool masked) {
  return EncodeFrame<Out>(static_cast<std::uint8_t>(opcode), fin, payload, masked);
}

// The head of a frame, read from its first FrameHeadSize bytes.
struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
};

// How many bytes the head takes, told by its second byte.
inline std::size_t FrameHeadSize(std::uint8_t second) {
  const std::uint8_t length = second & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80) != 0 ? 4 : 0);
}

// `head` holds at least FrameHeadSize(head[1]) bytes.
template <class Byte>
FrameHead DecodeFrameHead(const Byte* head) {
  const auto at = [head](std::size_t i) { return static_cast<std::uint8_t>(head[i]); };
  FrameHead frame;
  frame.fin = (at(0) & 0x80) != 0;
  frame.opcode = static_cast<Opcode>(at(0) & 0x0F);
  frame.masked = (at(1) & 0x80) != 0;
  frame.length = at(1) & 0x7F;
  std::size_t next = 2;
  if (frame.length >= 126) {
    const std::size_t size = frame.length == 126 ? 2 : 8;
    frame.length = 0;
    for (std::size_t i = 0; i < size; ++i) frame.length = (frame.length << 8) | at(next + i);
    next += size;
  }
  if (frame.masked) {
    for (std::size_t i = 0; i < 4; ++i) frame.mask[i] = at(next + i);
  }
  return frame;
}

// Undoes (or applies) the head's mask on its payload.
template <class Payload>
void Unmask(const FrameHead& head, Payload& payload) {
  if (!head.masked) return;
  std::size_t i = 0;
  for (auto& byte : payload) {
    byte = static_cast<std::remove_reference_t<decltype(byte)>>(static_cast<std::uint8_t>(byte) ^
                                                                head.mask[i++ % 4]);
  }
}

// A close frame's payload: the status in network order, then the reason.
template <class Out = std::vector<std::uint8_t>>
Out ClosePayload(std::uint16_t status, std::string_view reason = {}) {
  using Byte = typename Out::value_type;
  Out payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<Byte>(status >> 8));
  payload.push_back(static_cast<Byte>(status & 0xFF));
  for (char c : reason) payload.push_back(static_cast<Byte>(c));
  return payload;
}

// The opening handshake of a client, with the sample key whose answer is known.
inline std::string UpgradeRequest(std::string_view host, std::string_view extraHeaders = {},
                                  std::string_view target = "/") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extraHeaders) + "\r\n";
}

inline std::string UpgradeRequest(std::uint16_t port, std::string_view extraHeaders = {},
                                  std::string_view target = "/") {
  return UpgradeRequest("127.0.0.1:" + std::to_string(port), extraHeaders, target);
}

// Sec-WebSocket-Accept for a client's key.
inline std::string AcceptKeyFor(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  const int encodedSize = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestSize));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encodedSize));
}

}  // namespace ft::test
