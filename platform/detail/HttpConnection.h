#pragma once

// For the listener's sources only: one accepted TCP connection and its one request (the
// listener's session).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/HeaderCollection.h"
#include "platform/HttpListenerContext.h"
#include "platform/HttpListenerException.h"
#include "platform/Task.h"
#include "platform/detail/Asio.h"
#include "platform/detail/Completion.h"

namespace ft {

namespace detail {

inline std::exception_ptr ListenerFailure(std::string text) {
  return std::make_exception_ptr(HttpListenerException(std::move(text)));
}

}  // namespace detail

// One accepted TCP connection and its one request. Everything in it is touched on the
// network thread only.
struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  using tcp = boost::asio::ip::tcp;

  explicit HttpConnection(tcp::socket socket) : stream(std::move(socket)) {}

  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<boost::beast::http::request_parser<boost::beast::http::empty_body>> head;
  std::unique_ptr<boost::beast::http::request_parser<boost::beast::http::buffer_body>> body;
  std::string remoteIp;
  tcp::endpoint local;
  bool ended = false;  // answered, aborted or upgraded: the stream is no longer the request's
  bool bodyClosed = false;
  bool readingBody = false;
  std::vector<std::uint8_t> chunk;

  const boost::beast::http::request_header<>& Header() const {
    return head ? head->get().base() : body->get().base();
  }

  // Runs the work on the connection's thread (the network thread): at once when called
  // there, else posted there once.
  template <class Work>
  void OnThread(Work work) {
    detail::RunOnNetworkThread([self = shared_from_this(), work = std::move(work)]() mutable {
      try {
        work(*self);
      } catch (...) {
      }
    });
  }

  // As above; whatever the work throws fails the task.
  template <class T, class Work>
  void OnThread(TaskCompletionSource<T> done, Work work) {
    detail::RunOnNetworkThread([self = shared_from_this(), done, work = std::move(work)]() mutable {
      try {
        work(*self, done);
      } catch (...) {
        detail::Fail(done, std::current_exception());
      }
    });
  }

  // Half-closes, waits briefly for the peer to stop sending, then closes.
  void EndGracefully();
  void Drain();
  void Abort();
  // An answer of the listener's own (400, 404, 431), then the end of the connection.
  void AnswerAndEnd(boost::beast::http::status status);
  void ReadBody(TaskCompletionSource<std::vector<std::uint8_t>> done);
  void ReadBodyChunk(std::shared_ptr<std::vector<std::uint8_t>> result,
                     TaskCompletionSource<std::vector<std::uint8_t>> done);
  // Writes the caller's response and ends the connection gracefully; fails the task when
  // the connection has already ended or the write fails.
  void Respond(
      std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response,
      TaskCompletionSource<void> done);
  // Hands the stream to the WebSocket server end; the task gives the open socket.
  void AcceptWebSocket(std::optional<std::string> subProtocol, std::chrono::seconds keepAlive,
                       std::shared_ptr<const HeaderCollection> headers,
                       TaskCompletionSource<WebSocketContext> done);
};

}  // namespace ft
