#pragma once

// The time limits of the network layer, process-wide. Tests shorten them to see a limit
// act without waiting for the real one; a change applies to connections made afterwards.

#include <chrono>

namespace ft::detail {

// Reading the head of an HTTP request, from the accept on (default 30 s).
std::chrono::milliseconds RequestHeadTimeout();
void SetRequestHeadTimeout(std::chrono::milliseconds limit);

// A WebSocket opening or closing handshake (default 30 s).
std::chrono::milliseconds WebSocketHandshakeTimeout();
void SetWebSocketHandshakeTimeout(std::chrono::milliseconds limit);

}  // namespace ft::detail
