#pragma once

// For the listener's connection (HttpConnection.cpp): the server end of a WebSocket, made
// from a connection whose upgrade request the listener has read.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Task.h"
#include "platform/WebSocket.h"

namespace ft::detail {

// Answers the upgrade request on `stream` (call on the network thread, its executor) and
// gives the open socket. `subProtocol` none: the answer names no sub-protocol. A refused
// request (no key, wrong version, a sub-protocol the peer did not offer) fails with
// WebSocketException after Beast has answered it, and the connection is closed.
Task<std::shared_ptr<WebSocket>> AcceptWebSocketAsync(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::empty_body> request,
    std::optional<std::string> subProtocol, std::chrono::seconds keepAlive);

}  // namespace ft::detail
