/*
 * Carries one HTTP connection from its request head to its end: the body may be read, then the
 * request is answered, refused with an error page, upgraded to a WebSocket or aborted. The flag
 * ended is set as soon as one of these endings begins, and ReadBody, Respond and AcceptWebSocket
 * refuse to start after that. Handlers of reads and writes hold a shared pointer to the
 * connection, so it lives until the last has run; results and failures reach the caller through
 * the done argument.
 */
#include "platform/detail/HttpConnection.h"

#include "format/Ascii.h"
#include "platform/detail/WebSocketServer.h"

namespace ft {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using detail::Fail;
using detail::ListenerFailure;
using detail::Succeed;
using tcp = asio::ip::tcp;

namespace {

// A peer that has had its answer gets this long to finish sending before the socket closes,
// so that unread request bytes do not make the close a reset that destroys the answer.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::chrono::seconds kErrorAnswerTimeout{30};
constexpr std::size_t kBodyChunk = 64 * 1024;

}  // namespace

// Closes only the sending side, so the peer sees the end of the answer while its remaining bytes
// are still read. The deadline is set once for the whole drain, so a peer that keeps sending
// cannot extend it.
void HttpConnection::EndGracefully() {
  ended = true;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTimeout);
  Drain();
}

void HttpConnection::Drain() {
  // The bytes read are never committed to the buffer, so they are dropped, and consume clears what
  // earlier reads left there. The loop ends on an error, which includes the peer's end of stream
  // and the deadline.
  stream.async_read_some(buffer.prepare(4096),
                         [self = shared_from_this()](const error_code& ec, std::size_t count) {
                           self->buffer.consume(self->buffer.size());
                           (void)count;
                           if (ec) {
                             self->stream.close();
                             return;
                           }
                           self->Drain();
                         });
}

void HttpConnection::Abort() {
  ended = true;
  stream.close();
}

void HttpConnection::AnswerAndEnd(http::status status) {
  ended = true;
  auto response = std::make_shared<http::response<http::string_body>>(status, 11);
  response->set(http::field::content_type, "text/html; charset=utf-8");
  response->body() = "<h1>" + std::string(http::obsolete_reason(status)) + "</h1>";
  response->keep_alive(false);
  response->prepare_payload();
  stream.expires_after(kErrorAnswerTimeout);
  // The handler captures the response because async_write only refers to it; it must live until
  // the write ends.
  http::async_write(stream, *response,
                    [self = shared_from_this(), response](const error_code& ec, std::size_t) {
                      if (ec) return self->Abort();
                      self->EndGracefully();
                    });
}

void HttpConnection::ReadBody(TaskCompletionSource<std::vector<std::uint8_t>> done) {
  auto fail = [&](std::string why) {
    Fail(done, ListenerFailure("read the request body: " + why));
  };
  if (bodyClosed) return fail("the body has been closed");
  if (ended) return fail("the connection has ended");
  if (readingBody) return fail("a read of the body is already in progress");
  // The first read turns the head's parser into a body parser, which takes over its state, and
  // head is empty from here on. A later call uses the same parser; once the body is done, it gets
  // an empty vector.
  if (!body) {
    body = std::make_unique<http::request_parser<http::buffer_body>>(std::move(*head));
    head.reset();
    // Without this, the parser's default limit would fail a large body.
    body->body_limit(boost::none);
  }
  readingBody = true;
  auto result = std::make_shared<std::vector<std::uint8_t>>();
  auto expect = body->get()[http::field::expect];
  // A request whose body is already complete gets no interim answer, even if it carries the
  // header.
  if (!body->is_done() &&
      ToLowerAscii(std::string_view(expect.data(), expect.size())) == "100-continue") {
    // The client waits for leave to send its body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(
        stream, asio::buffer(kContinue.data(), kContinue.size()),
        [self = shared_from_this(), result, done](const error_code& ec, std::size_t) mutable {
          if (ec) {
            self->readingBody = false;
            return Fail(done, ListenerFailure("read the request body: " + ec.message()));
          }
          self->ReadBodyChunk(result, std::move(done));
        });
    return;
  }
  ReadBodyChunk(result, std::move(done));
}

void HttpConnection::ReadBodyChunk(std::shared_ptr<std::vector<std::uint8_t>> result,
                                   TaskCompletionSource<std::vector<std::uint8_t>> done) {
  if (body->is_done()) {
    readingBody = false;
    return Succeed(done, std::move(*result));
  }
  chunk.resize(kBodyChunk);
  auto& window = body->get().body();
  window.data = chunk.data();
  window.size = chunk.size();
  window.more = true;
  http::async_read(stream, buffer, *body,
                   [self = shared_from_this(), result, done](error_code ec, std::size_t) mutable {
                     // need_buffer means only that the window is full. A body of 100000 bytes
                     // gives 65536 bytes with this code, then 34464: body().size holds the unused
                     // room, 31072 in the second round.
                     if (ec == http::error::need_buffer) ec = {};
                     if (ec) {
                       self->readingBody = false;
                       return Fail(done, ListenerFailure("read the request body: " + ec.message()));
                     }
                     std::size_t got = self->chunk.size() - self->body->get().body().size;
                     result->insert(result->end(), self->chunk.begin(),
                                    self->chunk.begin() + static_cast<std::ptrdiff_t>(got));
                     self->ReadBodyChunk(result, std::move(done));
                   });
}

void HttpConnection::Respond(std::shared_ptr<http::response<http::string_body>> response,
                             TaskCompletionSource<void> done) {
  if (ended) {
    return Fail(done, ListenerFailure("send the response: the connection has already been "
                                      "answered, upgraded or aborted"));
  }
  // Set before the write starts, so that a second answer or an upgrade is refused while this one
  // is still going out.
  ended = true;
  http::async_write(
      stream, *response,
      [self = shared_from_this(), response, done](const error_code& ec, std::size_t) mutable {
        if (ec) {
          self->Abort();
          return Fail(done, ListenerFailure("send the response: " + ec.message()));
        }
        self->EndGracefully();
        Succeed(done);
      });
}

void HttpConnection::AcceptWebSocket(std::optional<std::string> subProtocol,
                                     std::chrono::seconds keepAlive,
                                     std::shared_ptr<const HeaderCollection> headers,
                                     TaskCompletionSource<WebSocketContext> done) {
  if (ended) {
    return Fail(done, std::make_exception_ptr(WebSocketException(
                          "accept the WebSocket upgrade: the connection has already been "
                          "answered, upgraded or aborted")));
  }
  ended = true;
  http::request<http::empty_body> upgrade(Header());
  // The stream moves into the handshake, so this connection must not use its own again; ended
  // makes later Respond and ReadBody calls fail before they touch it.
  Task<std::shared_ptr<WebSocket>> accepted = detail::AcceptWebSocketAsync(
      std::move(stream), std::move(upgrade), std::move(subProtocol), keepAlive);
  accepted.OnCompleted([accepted, done, headers]() mutable {
    std::shared_ptr<WebSocket> socket;
    try {
      // Get rethrows a failed handshake's exception, which then becomes the failure of done.
      socket = accepted.Get();
    } catch (...) {
      return Fail(done, std::current_exception());
    }
    Succeed(done, WebSocketContext{std::move(socket), headers});
  });
}

}  // namespace ft
