#pragma once

// Unpredictable bytes for the nonces and masks that a WebSocket client sends: the operating
// system's cryptographically secure generator, drawn in blocks per thread so that a frame's
// mask costs no system call. Safe from any thread.

#include <cstddef>
#include <cstdint>

namespace ft::detail {

void SecureRandomBytes(std::uint8_t* out, std::size_t count);

}  // namespace ft::detail
