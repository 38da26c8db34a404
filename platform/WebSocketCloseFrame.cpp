/*
 * Builds the raw bytes of a WebSocket close frame and tells which status codes count as valid.
 */
#include "platform/detail/CloseFrame.h"

#include "platform/detail/SecureRandom.h"

namespace ft::detail {

// 1004 to 1006 and 1014 to 2999 are refused, so 1005 fails here although CloseFrame accepts it.
bool IsValidCloseStatus(std::uint16_t status) {
  if (status >= 1000 && status <= 1003) return true;
  if (status >= 1007 && status <= 1013) return true;
  return status >= 3000 && status <= 4999;
}

std::vector<std::uint8_t> CloseFrame(std::uint16_t status, const std::string& description,
                                     bool masked) {
  std::string payload;
  if (status != 1005) {  // "no status" is a close frame without a payload
    // Network byte order, high byte first: 1000 becomes 0x03 0xE8.
    payload += static_cast<char>(status >> 8);
    payload += static_cast<char>(status & 0xFF);
    payload += description;
  }
  std::uint8_t mask[4] = {0, 0, 0, 0};
  if (masked) SecureRandomBytes(mask, sizeof mask);
  std::vector<std::uint8_t> frame;
  frame.reserve(6 + payload.size());
  frame.push_back(0x88);
  // The mask bit shares this byte with the length: masked 1000 without a description gives 0x82.
  frame.push_back(static_cast<std::uint8_t>((masked ? 0x80 : 0) | payload.size()));
  if (masked) {
    for (std::uint8_t byte : mask) frame.push_back(byte);
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
  }
  return frame;
}

}  // namespace ft::detail
