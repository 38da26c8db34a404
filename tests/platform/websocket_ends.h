#pragma once

// The other ends of the WebSocket tests: a listener whose server ends the tests accept, a
// raw TCP server whose opening handshake a test answers by hand for client ends, a Beast
// server that runs a script, and text payloads that are valid UTF-8.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpListener.h"
#include "platform/Uri.h"
#include "platform/WebSocket.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/bytes.h"
#include "tests/support/raw_peer.h"

namespace ft::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline Uri WsAddress(std::uint16_t port, const std::string& pathAndQuery = "/") {
  return Uri::Parse("ws://127.0.0.1:" + std::to_string(port) + pathAndQuery);
}

// `size` lowercase letters that run on from `seed`: text whose pieces differ.
inline Bytes Letters(std::size_t size, std::size_t seed) {
  Bytes text(size);
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>('a' + (i + seed) % 26);
  return text;
}

inline Task<std::shared_ptr<WebSocket>> AcceptOne(HttpListener& listener,
                                                  std::chrono::seconds keepAlive) {
  auto context = co_await listener.GetContextAsync();
  auto accepted = co_await context->AcceptWebSocketAsync(std::nullopt, keepAlive);
  co_return accepted.Socket;
}

// The server end of WebSocket connections, behind a listener on 127.0.0.1.
class ServerEnd {
 public:
  ServerEnd() {
    listener_.AddPrefix("http://127.0.0.1:0/");
    listener_.Start();
    port_ = listener_.LocalPorts().at(0);
  }
  std::uint16_t Port() const { return port_; }
  Task<std::shared_ptr<WebSocket>> Accept(std::chrono::seconds keepAlive = 30s) {
    return AcceptOne(listener_, keepAlive);
  }

 private:
  HttpListener listener_;
  std::uint16_t port_ = 0;
};

// The value of the Sec-WebSocket-Key field of a request head; "" when it has none.
inline std::string KeyOf(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  std::size_t at = request.find(field);
  if (at == std::string::npos) return {};
  at += field.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

// An answer of 101 with the given lines about the key.
inline std::string SwitchingProtocols(const std::string& acceptLines) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         acceptLines + "\r\n";
}

// The answer that accepts the request's key.
inline std::string AcceptingAnswer(const std::string& request) {
  return SwitchingProtocols("Sec-WebSocket-Accept: " + AcceptKeyFor(KeyOf(request)) + "\r\n");
}

// A raw TCP server on 127.0.0.1 for client ends; the handshake is answered by hand.
class RawServer {
 public:
  std::uint16_t Port() const { return listener_.Port(); }
  Uri Address(const std::string& pathAndQuery = "/") const {
    return WsAddress(Port(), pathAndQuery);
  }
  // The next connection, its request head read into `request`.
  std::unique_ptr<RawWebSocket> Accept(std::string& request) {
    auto peer = listener_.AcceptTcp();
    std::optional<std::string> head = peer ? peer->ReadHead() : std::nullopt;
    if (!head) DidNotFinish("a client's opening request");
    request = std::move(*head);
    return peer;
  }

 private:
  RawWebSocketListener listener_;
};

// A Beast server on 127.0.0.1 that accepts one WebSocket connection and runs a script on it.
class BeastServer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;

  explicit BeastServer(Script script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, script = std::move(script)] {
          try {
            websocket::stream<tcp::socket> ws(acceptor_.accept());
            ws.accept();
            script(ws);
          } catch (const std::exception& e) {
            failure_ = e.what();
          }
        }) {}
  ~BeastServer() { Join(); }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  Uri Address() const { return WsAddress(Port()); }
  // Waits for the script to end; what it failed with, if anything.
  std::string Join() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace ft::test
