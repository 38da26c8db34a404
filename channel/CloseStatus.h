#pragma once

#include <cstdint>
#include <string_view>

// The one close status that the channel and the program send, and its descriptions: the
// server side names the close, the client side leaves the description empty.
namespace ft::CloseStatus {

inline constexpr std::uint16_t NormalClosure = 1000;
// Sent by a server connection: TarvoServerEventArgs::Close and the server's answer to a
// peer's close.
inline constexpr std::string_view ServerDescription = "Connection Closed";
// Sent by the client: its answer to a server's close, and a transfer cut short.
inline constexpr std::string_view ClientDescription = "";

}  // namespace ft::CloseStatus
