#pragma once

// The close answer's pure parts: which statuses a close may carry, and the close frame as
// the stream would write it. No sockets: tests call them directly.

#include <cstdint>
#include <string>
#include <vector>

namespace ft::detail {

// Whether a close may be sent with this status: 1000-1003, 1007-1013, 3000-4999.
bool IsValidCloseStatus(std::uint16_t status);

// A close frame as the stream would write it: status and description as payload, none for
// 1005 ("no status"); a client's frame masked with a fresh secure mask.
std::vector<std::uint8_t> CloseFrame(std::uint16_t status, const std::string& description,
                                     bool masked);

}  // namespace ft::detail
