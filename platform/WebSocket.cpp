#include "platform/WebSocket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <functional>
#include <vector>

#include "platform/detail/Asio.h"
#include "platform/detail/CloseFrame.h"
#include "platform/detail/Completion.h"
#include "platform/detail/SecureRandom.h"
#include "platform/detail/Timeouts.h"
#include "platform/detail/Transport.h"
#include "platform/detail/WebSocketServer.h"

namespace ft {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Fail;
using detail::ResumeLater;
using detail::Succeed;
namespace websocket = beast::websocket;
using boost::system::error_code;
using detail::CloseFrame;
using detail::IsValidCloseStatus;

namespace {

// One stream type for both ends and both transports: Beast's templates are made once.
using Stream = websocket::stream<detail::Transport>;

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kClientKeepAlive{30};

std::atomic<std::int64_t> handshakeTimeoutMs{30'000};

std::exception_ptr Failure(std::string text) {
  return std::make_exception_ptr(WebSocketException(std::move(text)));
}

std::exception_ptr Failure(std::string_view operation, const error_code& ec) {
  return Failure(std::string(operation) + ": " + ec.message());
}

std::exception_ptr Disposed(std::string_view operation) {
  return Failure(std::string(operation) + ": the WebSocket has been disposed");
}

const char* StateName(WebSocketState state) {
  switch (state) {
    case WebSocketState::None:
      return "None";
    case WebSocketState::Connecting:
      return "Connecting";
    case WebSocketState::Open:
      return "Open";
    case WebSocketState::CloseSent:
      return "CloseSent";
    case WebSocketState::CloseReceived:
      return "CloseReceived";
    case WebSocketState::Closed:
      return "Closed";
    case WebSocketState::Aborted:
      return "Aborted";
  }
  return "unknown";
}

std::exception_ptr NotOpen(std::string_view operation, WebSocketState state) {
  return Failure(std::string(operation) + ": the WebSocket is not open (state " + StateName(state) +
                 ")");
}

// The codes an endpoint may put in a close frame (those that Beast accepts when it reads one).
WebSocketReceiveResult CloseResult(const websocket::close_reason& reason) {
  WebSocketReceiveResult result;
  result.MessageType = WebSocketMessageType::Close;
  result.EndOfMessage = true;
  // A close frame without a status reports "no status received".
  result.CloseStatus =
      reason.code == websocket::close_code::none ? std::uint16_t{1005} : std::uint16_t{reason.code};
  result.CloseStatusDescription = std::string(reason.reason.data(), reason.reason.size());
  return result;
}

void Configure(Stream& ws) {
  // One send is one frame, whatever its length: the peer sees the frames the caller made.
  ws.auto_fragment(false);
  ws.read_message_max(0);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = detail::WebSocketHandshakeTimeout();
  // Beast's idle timeout would re-arm a timer on every read and drop a peer that is
  // alive but quiet; the keep-alive is the socket's own coarse timer instead.
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

// Completion handlers of the stream's operations take their memory from the network
// thread's recycling cache instead of the heap (one read and one write per frame).
template <class Handler>
auto Recycled(Handler handler) {
  return asio::bind_allocator(asio::recycling_allocator<void>(), std::move(handler));
}

}  // namespace

namespace detail {

std::chrono::milliseconds WebSocketHandshakeTimeout() {
  return std::chrono::milliseconds(handshakeTimeoutMs.load());
}

void SetWebSocketHandshakeTimeout(std::chrono::milliseconds limit) {
  handshakeTimeoutMs.store(limit.count());
}

}  // namespace detail

// Every member that is not atomic is touched on the network thread only.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(asio::any_io_executor networkExecutor) : executor(std::move(networkExecutor)) {}

  asio::any_io_executor executor;  // the network thread's
  std::optional<Stream> ws;
  std::shared_ptr<detail::PendingConnect> connecting;

  // Read from any thread.
  std::atomic<WebSocketState> state{WebSocketState::None};
  std::atomic<bool> disposed{false};
  std::atomic<bool> connectCalled{false};

  bool receiving = false;
  bool sending = false;
  bool closeRequested = false;  // sends are refused from here on
  bool closeInFlight = false;
  bool peerCloseReceived = false;
  bool nextSendStartsMessage = true;
  bool clientRole = false;  // a client masks the frames it writes
  // The receive in progress, so that a close from the peer can end it before the stream's
  // read does (that read ends only once the close has been answered).
  std::optional<TaskCompletionSource<WebSocketReceiveResult>> currentReceive;
  bool receiveAnsweredByClose = false;
  bool holdingPeerClose = false;  // the answer to the peer's close waits for CloseAsync
  std::optional<asio::steady_timer> answerTimer;
  // Keep-alive: a ping when a whole interval passed without anything sent.
  std::chrono::seconds keepAliveInterval{0};
  std::optional<asio::steady_timer> keepAliveTimer;
  bool sentSinceTick = false;
  bool pinging = false;
  std::vector<std::function<void()>> afterSend;
  std::vector<std::function<void(std::exception_ptr)>> afterClose;

  // Closed and Aborted are final.
  void SetState(WebSocketState next) {
    WebSocketState current = state.load();
    while (current != WebSocketState::Closed && current != WebSocketState::Aborted &&
           !state.compare_exchange_weak(current, next)) {
    }
  }

  void CloseTransport() noexcept {
    if (connecting) connecting->Cancel();
    if (answerTimer) answerTimer->cancel();
    if (keepAliveTimer) keepAliveTimer->cancel();
    if (ws) {
      ws->next_layer().AbortClose();
      ws->next_layer().Close();
    }
  }

  // ---- keep-alive ----

  // Only sends: a peer that is alive but slow to read or to answer is never dropped for
  // its silence. One timer per connection, re-armed once per interval, never per frame.
  void StartKeepAlive(std::chrono::seconds interval) {
    if (interval.count() <= 0) return;
    keepAliveInterval = interval;
    keepAliveTimer.emplace(executor);
    ArmKeepAlive();
  }

  void ArmKeepAlive() {
    keepAliveTimer->expires_after(keepAliveInterval);
    keepAliveTimer->async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (self && !ec) self->OnKeepAliveTick();
    });
  }

  void OnKeepAliveTick() {
    if (disposed) return;
    const WebSocketState current = state.load();
    if (current != WebSocketState::Open) return;  // closing or gone: no more pings
    // A ping is a write: Beast queues it behind a frame in flight (one such slot only), so
    // none is started while a send or another ping is out, or once a close is on its way.
    if (!sentSinceTick && !sending && !pinging && !closeRequested && !closeInFlight &&
        !peerCloseReceived) {
      pinging = true;
      ws->async_ping({}, Recycled([self = shared_from_this()](const error_code&) {
                       // A failed ping needs no report: the receive sees the broken connection.
                       self->pinging = false;
                     }));
    }
    sentSinceTick = false;
    ArmKeepAlive();
  }

  // ---- the peer's close ----

  // Beast answers a peer's close by itself, echoing the peer's status without a
  // description. The answer is held back instead until CloseAsync says what to send.
  void WatchForPeerClose() {
    ws->control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (self && kind == websocket::frame_type::close) self->OnPeerClose();
    });
  }

  void OnPeerClose() {
    if (closeInFlight) return;  // our close is out already: the stream sends no answer
    peerCloseReceived = true;
    holdingPeerClose = true;
    SetState(WebSocketState::CloseReceived);
    ws->next_layer().HoldNextCloseFrame();
    // Should CloseAsync never come, the stream's own answer goes out in the end.
    answerTimer.emplace(executor, detail::WebSocketHandshakeTimeout());
    answerTimer->async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (self && !ec && self->holdingPeerClose) self->ws->next_layer().ReleaseClose();
    });
    if (receiving && currentReceive) {
      receiving = false;
      receiveAnsweredByClose = true;
      auto done = std::exchange(currentReceive, std::nullopt);
      // This runs inside the stream's read, which has still to answer the close: the
      // receiver, which will close the socket, goes on only once that read has returned.
      asio::post(executor, [done = std::move(*done), result = CloseResult(ws->reason())]() mutable {
        Succeed(done, std::move(result));
      });
    }
  }

  // The stream's read has ended after the answer to the peer's close went out.
  void OnPeerCloseAnswered() noexcept {
    ResumeLater later;
    holdingPeerClose = false;
    if (answerTimer) answerTimer->cancel();
    if (!closeRequested) return;
    SetState(WebSocketState::Closed);
    RunAfterClose(disposed ? Disposed("close") : nullptr);
  }

  // Answers the peer's close with our own status and description; the close ends when the
  // stream's read does.
  void AnswerPeerClose(std::uint16_t status, const std::string& description,
                       TaskCompletionSource<void> done) {
    afterClose.push_back([done](std::exception_ptr error) mutable {
      if (error) return Fail(done, std::move(error));
      Succeed(done);
    });
    ws->next_layer().AnswerClose(CloseFrame(status, description, clientRole));
  }

  // ---- receive ----

  void Receive(std::span<std::uint8_t> buffer, TaskCompletionSource<WebSocketReceiveResult> done) {
    constexpr std::string_view op = "receive";
    if (disposed) return Fail(done, Disposed(op));
    WebSocketState current = state.load();
    if (current != WebSocketState::Open && current != WebSocketState::CloseSent) {
      return Fail(done, NotOpen(op, current));
    }
    if (receiving) return Fail(done, Failure("receive: a receive is already in progress"));
    if (buffer.empty()) return Fail(done, Failure("receive: the buffer is empty"));
    // Count is an int.
    buffer = buffer.first(std::min<std::size_t>(buffer.size(), INT_MAX));
    receiving = true;
    currentReceive = done;
    ReadSome(buffer, 0, std::move(done));
  }

  void ReadSome(std::span<std::uint8_t> buffer, std::size_t filled,
                TaskCompletionSource<WebSocketReceiveResult> done) {
    ws->async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled),
        Recycled([self = shared_from_this(), buffer, filled, done = std::move(done)](
                     const error_code& ec, std::size_t count) mutable {
          self->OnRead(buffer, filled, std::move(done), ec, count);
        }));
  }

  void OnRead(std::span<std::uint8_t> buffer, std::size_t filled,
              TaskCompletionSource<WebSocketReceiveResult> done, const error_code& ec,
              std::size_t count) noexcept {
    // The receiver goes on in place, once this handler has left the socket as it will be.
    ResumeLater later;
    try {
      if (receiveAnsweredByClose) {
        receiveAnsweredByClose = false;
        return OnPeerCloseAnswered();
      }
      if (ec) {
        receiving = false;
        currentReceive.reset();
        return OnReadFailed(std::move(done), ec);
      }
      filled += count;
      // Beast hands out a frame in pieces of what one socket read brought; an offer cut in
      // two would not be recognised, so the receive goes on while the frame has bytes left.
      bool frameEnded =
          ws->next_layer().Tracker().OnPayloadDelivered(count) || ws->is_message_done();
      if (!frameEnded && filled < buffer.size()) return ReadSome(buffer, filled, std::move(done));
      receiving = false;
      currentReceive.reset();
      WebSocketReceiveResult result;
      result.Count = static_cast<int>(filled);
      result.MessageType =
          ws->got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
      result.EndOfMessage = ws->is_message_done();
      Succeed(done, std::move(result));
    } catch (...) {
      receiving = false;
      currentReceive.reset();
      Fail(done, std::current_exception());
    }
  }

  void OnReadFailed(TaskCompletionSource<WebSocketReceiveResult> done, const error_code& ec) {
    if (ec == websocket::error::closed) {
      // The stream has answered the peer's close itself.
      peerCloseReceived = true;
      SetState(closeInFlight ? WebSocketState::Closed : WebSocketState::CloseReceived);
      return Succeed(done, CloseResult(ws->reason()));
    }
    if (!disposed && closeInFlight) {
      // Our closing handshake took the read over: its end tells what the peer answered.
      afterClose.push_back([self = shared_from_this(), done](std::exception_ptr error) mutable {
        if (error) return Fail(done, std::move(error));
        Succeed(done, CloseResult(self->ws->reason()));
      });
      return;
    }
    if (!disposed && state.load() == WebSocketState::Closed) {
      return Succeed(done, CloseResult(ws->reason()));
    }
    if (disposed) return Fail(done, Disposed("receive"));
    SetState(WebSocketState::Aborted);
    Fail(done, Failure("receive", ec));
  }

  // ---- send ----

  void Send(std::span<const std::uint8_t> bytes, WebSocketMessageType type, bool endOfMessage,
            TaskCompletionSource<void> done) {
    constexpr std::string_view op = "send";
    if (disposed) return Fail(done, Disposed(op));
    if (type == WebSocketMessageType::Close) {
      return Fail(done, Failure("send: a close is not sent as a message; use CloseAsync"));
    }
    WebSocketState current = state.load();
    if (current != WebSocketState::Open) return Fail(done, NotOpen(op, current));
    if (closeRequested) return Fail(done, Failure("send: the WebSocket is closing"));
    // A second write on a Beast stream while one is in flight corrupts it (and asserts).
    if (sending) return Fail(done, Failure("send: a send is already in progress"));
    sending = true;
    sentSinceTick = true;
    if (nextSendStartsMessage) ws->text(type == WebSocketMessageType::Text);
    ws->async_write_some(endOfMessage, asio::buffer(bytes.data(), bytes.size()),
                         Recycled([self = shared_from_this(), endOfMessage, done = std::move(done)](
                                      const error_code& ec, std::size_t) mutable {
                           self->OnSent(ec, endOfMessage, std::move(done));
                         }));
  }

  void OnSent(const error_code& ec, bool endOfMessage, TaskCompletionSource<void> done) noexcept {
    // The sender goes on only after a close queued behind this send has started, so that
    // its next send finds the socket closing rather than free.
    ResumeLater later;
    sending = false;
    if (ec) {
      if (disposed) {
        Fail(done, Disposed("send"));
      } else {
        SetState(WebSocketState::Aborted);
        Fail(done, Failure("send", ec));
      }
    } else {
      nextSendStartsMessage = endOfMessage;
      Succeed(done);
    }
    std::vector<std::function<void()>> queued;
    queued.swap(afterSend);
    for (auto& next : queued) {
      try {
        next();
      } catch (...) {
      }
    }
  }

  // ---- close ----

  void Close(std::uint16_t status, std::string description, TaskCompletionSource<void> done) {
    constexpr std::string_view op = "close";
    if (disposed) return Fail(done, Disposed(op));
    switch (state.load()) {
      case WebSocketState::None:
      case WebSocketState::Connecting:
        return Fail(done, Failure("close: the WebSocket is not connected"));
      case WebSocketState::Aborted:
        return Fail(done, Failure("close: the connection has been aborted"));
      case WebSocketState::Closed:
        return Succeed(done);
      case WebSocketState::CloseReceived:
        if (!holdingPeerClose) {
          // The peer's close has been answered: nothing is left to send.
          SetState(WebSocketState::Closed);
          return Succeed(done);
        }
        break;
      case WebSocketState::Open:
      case WebSocketState::CloseSent:
        break;
    }
    if (closeRequested) {
      afterClose.push_back([done](std::exception_ptr error) mutable {
        if (error) return Fail(done, std::move(error));
        Succeed(done);
      });
      return;
    }
    closeRequested = true;
    auto start = [self = shared_from_this(), status, description = std::move(description),
                  done]() mutable { self->StartClose(status, std::move(description), done); };
    // A close frame must not be written while a data frame is being written.
    if (sending) {
      afterSend.push_back(std::move(start));
    } else {
      start();
    }
  }

  void StartClose(std::uint16_t status, std::string description, TaskCompletionSource<void> done) {
    if (disposed) return FinishClose(done, Disposed("close"));
    if (peerCloseReceived) {
      if (holdingPeerClose) return AnswerPeerClose(status, description, std::move(done));
      SetState(WebSocketState::Closed);
      return FinishClose(done, nullptr);
    }
    WebSocketState current = state.load();
    if (current != WebSocketState::Open && current != WebSocketState::CloseSent) {
      return FinishClose(done, NotOpen("close", current));
    }
    closeInFlight = true;
    SetState(WebSocketState::CloseSent);
    websocket::close_reason reason;
    if (status != 1005) {
      reason = websocket::close_reason(static_cast<websocket::close_code>(status), description);
    }
    ws->async_close(reason, [self = shared_from_this(), done](const error_code& ec) mutable {
      self->OnClosed(ec, std::move(done));
    });
  }

  void OnClosed(const error_code& ec, TaskCompletionSource<void> done) noexcept {
    ResumeLater later;
    closeInFlight = false;
    std::exception_ptr failure;
    if (!ec || peerCloseReceived || ec == websocket::error::closed) {
      SetState(WebSocketState::Closed);
    } else if (disposed) {
      failure = Disposed("close");
    } else {
      SetState(WebSocketState::Aborted);
      failure = Failure("close", ec);
    }
    FinishClose(done, failure);
  }

  void FinishClose(TaskCompletionSource<void>& done, std::exception_ptr failure) noexcept {
    // Every close that waited ends before the first closer goes on.
    ResumeLater later;
    if (failure) {
      Fail(done, failure);
    } else {
      Succeed(done);
    }
    RunAfterClose(failure);
  }

  void RunAfterClose(std::exception_ptr failure) noexcept {
    std::vector<std::function<void(std::exception_ptr)>> waiting;
    waiting.swap(afterClose);
    for (auto& next : waiting) {
      try {
        next(failure);
      } catch (...) {
      }
    }
  }

  // ---- the client's opening handshake ----

  void Connect(const Uri& uri, TaskCompletionSource<void> done) {
    const std::string where = "connect to " + uri.ToString();
    auto fail = [this, where, done](const std::string& why) mutable {
      SetState(WebSocketState::Closed);
      CloseTransport();
      Fail(done, Failure(where + ": " + why));
    };
    if (disposed) return fail("the WebSocket has been disposed");
    connecting = detail::Connect(
        executor, uri.Host(), static_cast<std::uint16_t>(uri.Port()), uri.Scheme() == "wss",
        kConnectTimeout,
        [self = shared_from_this(), uri, fail, done](
            const error_code& ec, std::optional<detail::Transport> transport) mutable {
          ResumeLater later;
          self->connecting.reset();
          if (self->disposed) return fail("the WebSocket has been disposed");
          if (ec) return fail(ec.message());
          try {
            self->ws.emplace(std::move(*transport));
            self->clientRole = true;
            Configure(*self->ws);
            // The stream's own key is guessable: ours goes out, and the transport checks the
            // server's answer against it.
            self->ws->set_option(websocket::stream_base::decorator(
                [transport = &self->ws->next_layer()](websocket::request_type& request) {
                  auto key = request[http::field::sec_websocket_key];
                  request.set(http::field::sec_websocket_key,
                              transport->ReplaceHandshakeKey({key.data(), key.size()}));
                }));
            self->WatchForPeerClose();
            self->ws->next_layer().Tracker().ExpectHttpHead();
            std::string host = uri.Host();
            if (host.find(':') != std::string::npos) host = "[" + host + "]";
            if (!uri.IsDefaultPort()) host += ":" + std::to_string(uri.Port());
            self->ws->async_handshake(host, uri.PathAndQuery(),
                                      [self, fail, done](const error_code& failure) mutable {
                                        ResumeLater resumeAfterwards;
                                        if (self->disposed)
                                          return fail("the WebSocket has been disposed");
                                        if (failure) return fail(failure.message());
                                        self->SetState(WebSocketState::Open);
                                        self->StartKeepAlive(kClientKeepAlive);
                                        Succeed(done);
                                      });
          } catch (const std::exception& e) {
            fail(e.what());
          }
        });
  }
};

namespace {

// Runs the work on the network thread: at once when called there, otherwise posted there
// once. A failure to get it there, or of the work itself, fails the task.
template <class T, class Work>
void OnNetworkThread(const std::shared_ptr<WebSocket::Impl>& impl, TaskCompletionSource<T> done,
                     Work work) {
  try {
    detail::RunOnNetworkThread([impl, done, work = std::move(work)]() mutable {
      try {
        work(*impl, done);
      } catch (...) {
        Fail(done, std::current_exception());
      }
    });
  } catch (...) {
    Fail(done, std::current_exception());
  }
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { Dispose(); }

WebSocketState WebSocket::State() const { return impl_->state.load(); }

Task<WebSocketReceiveResult> WebSocket::ReceiveAsync(std::span<std::uint8_t> buffer) {
  TaskCompletionSource<WebSocketReceiveResult> done;
  OnNetworkThread(impl_, done, [buffer](Impl& impl, auto& task) { impl.Receive(buffer, task); });
  return done.GetTask();
}

Task<void> WebSocket::SendAsync(std::span<const std::uint8_t> bytes, WebSocketMessageType type,
                                bool endOfMessage) {
  TaskCompletionSource<void> done;
  OnNetworkThread(impl_, done, [bytes, type, endOfMessage](Impl& impl, auto& task) {
    impl.Send(bytes, type, endOfMessage, task);
  });
  return done.GetTask();
}

Task<void> WebSocket::CloseAsync(std::uint16_t status, std::string description) {
  if (!IsValidCloseStatus(status) && !(status == 1005 && description.empty())) {
    return Task<void>::FromException(
        Failure("close: " + std::to_string(status) + " is not a valid close status"));
  }
  if (description.size() > 123) {
    return Task<void>::FromException(
        Failure("close: the description is longer than 123 bytes of UTF-8"));
  }
  TaskCompletionSource<void> done;
  OnNetworkThread(impl_, done,
                  [status, description = std::move(description)](Impl& impl, auto& task) {
                    impl.Close(status, description, task);
                  });
  return done.GetTask();
}

void WebSocket::Dispose() {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->disposed.exchange(true)) return;
  impl->SetState(WebSocketState::Aborted);
  try {
    detail::RunOnNetworkThread([impl] { impl->CloseTransport(); });
  } catch (...) {
  }
}

std::string WebSocket::ToString() const { return "WebSocket"; }

ClientWebSocket::ClientWebSocket()
    : WebSocket(std::make_shared<Impl>(detail::GetNetworkExecutor())) {}

Task<void> ClientWebSocket::ConnectAsync(const Uri& uri) {
  const std::string where = "connect to " + uri.ToString();
  if (uri.Scheme() != "ws" && uri.Scheme() != "wss") {
    return Task<void>::FromException(
        Failure(where + ": only ws:// and wss:// addresses can be connected"));
  }
  if (impl_->disposed) return Task<void>::FromException(Disposed(where));
  if (impl_->connectCalled.exchange(true)) {
    return Task<void>::FromException(
        Failure(where + ": this WebSocket has connected before; a new attempt needs a new one"));
  }
  impl_->SetState(WebSocketState::Connecting);
  TaskCompletionSource<void> done;
  OnNetworkThread(impl_, done, [uri](Impl& impl, auto& task) { impl.Connect(uri, task); });
  return done.GetTask();
}

std::string ClientWebSocket::ToString() const { return "ClientWebSocket"; }

namespace detail {

namespace {

bool Offers(const http::request<http::empty_body>& request, const std::string& subProtocol) {
  for (auto token : http::token_list(request[http::field::sec_websocket_protocol])) {
    if (std::string_view(token.data(), token.size()) == subProtocol) return true;
  }
  return false;
}

}  // namespace

Task<std::shared_ptr<WebSocket>> AcceptWebSocketAsync(beast::tcp_stream stream,
                                                      http::request<http::empty_body> request,
                                                      std::optional<std::string> subProtocol,
                                                      std::chrono::seconds keepAlive) {
  TaskCompletionSource<std::shared_ptr<WebSocket>> done;
  try {
    auto impl = std::make_shared<WebSocket::Impl>(stream.get_executor());
    impl->connectCalled = true;
    stream.expires_never();  // the WebSocket's own timeouts act from here
    impl->ws.emplace(detail::Transport(std::move(stream)));
    if (subProtocol && !Offers(request, *subProtocol)) {
      impl->CloseTransport();
      Fail(done, Failure("accept the WebSocket upgrade: the client did not offer the "
                         "sub-protocol " +
                         *subProtocol));
      return done.GetTask();
    }
    Configure(*impl->ws);
    impl->WatchForPeerClose();
    impl->ws->set_option(
        websocket::stream_base::decorator([subProtocol](websocket::response_type& response) {
          if (subProtocol) {
            response.set(http::field::sec_websocket_protocol, *subProtocol);
          } else {
            response.erase(http::field::sec_websocket_protocol);
          }
        }));
    impl->SetState(WebSocketState::Connecting);
    auto upgrade = std::make_shared<http::request<http::empty_body>>(std::move(request));
    impl->ws->async_accept(*upgrade,
                           [impl, upgrade, done, keepAlive](const error_code& ec) mutable {
                             ResumeLater later;
                             if (ec) {
                               impl->SetState(WebSocketState::Aborted);
                               impl->CloseTransport();
                               return Fail(done, Failure("accept the WebSocket upgrade", ec));
                             }
                             impl->SetState(WebSocketState::Open);
                             std::shared_ptr<WebSocket> socket;
                             try {
                               impl->StartKeepAlive(keepAlive);
                               socket = std::make_shared<WebSocket>(impl);
                             } catch (...) {
                               return Fail(done, std::current_exception());
                             }
                             Succeed(done, std::move(socket));
                           });
  } catch (...) {
    Fail(done, std::current_exception());
  }
  return done.GetTask();
}

}  // namespace detail

}  // namespace ft
