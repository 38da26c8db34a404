#pragma once

// Byte arrays for the tests: from and to text, and patterned content whose pieces differ,
// so that a lost, doubled, shifted or reordered piece shows in a comparison.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ft::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string ToText(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// `count` bytes from a generator seeded with `seed`: every position differs from its
// neighbours', and two seeds give different content.
inline Bytes Pattern(std::size_t count, unsigned seed = 1) {
  Bytes bytes(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace ft::test
