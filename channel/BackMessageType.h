#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace ft {

// The kind of a channel event record. It is the channel's own kind, not the WebSocket
// message type of a frame: a received close never becomes a record.
enum class BackMessageType : std::int32_t { Text = 0, Binary = 1, Error = 2 };

// The member's name ("Text", "Binary", "Error"); for a value outside the enumeration its
// decimal number. The view stays valid for the life of the process.
std::string_view ToString(BackMessageType type);

std::ostream& operator<<(std::ostream& out, BackMessageType type);

}  // namespace ft
