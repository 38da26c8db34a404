// The byte stream under the WebSocket stream: TCP or TLS over TCP, and the client's
// connect. Kept apart from WebSocket.cpp so that the TLS templates are made here alone.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <utility>

#include "platform/detail/ClientNonces.h"
#include "platform/detail/Transport.h"

namespace ft::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Transport::State {
  explicit State(beast::tcp_stream stream) : tcp(std::move(stream)) {}

  beast::tcp_stream tcp;                        // moved into `tls` for a TLS connection
  std::unique_ptr<asio::ssl::context> context;  // outlives `tls`, declared before it
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  FrameTracker tracker;

  // The stream's answer to a peer's close, held back.
  bool holdArmed = false;
  struct HeldWrite {
    Gathered buffers;
    IoHandler handler;
  };
  std::optional<HeldWrite> held;
  std::shared_ptr<std::vector<std::uint8_t>> answer;

  // A client end's own nonces and masks.
  bool client = false;
  ClientFrameRemasker remasker;
  std::vector<std::uint8_t> remasked;  // the write in flight
  ClientHandshakeKey handshakeKey;
  // The server's handshake answer, read whole and checked before the stream sees it, then
  // handed out with the bytes that came after it.
  std::string handshakeAnswer;
  std::size_t handshakeAnswerServed = 0;
  bool handshakeAnswerChecked = false;
  bool handshakeAnswerPassed = false;

  beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : tcp; }

  template <class Buffers, class Handler>
  void ReadFromPeer(const Buffers& buffers, Handler&& handler) {
    if (tls) {
      tls->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class Buffers, class Handler>
  void WriteAllToPeer(const Buffers& buffers, Handler&& handler) {
    if (tls) {
      asio::async_write(*tls, buffers, std::forward<Handler>(handler));
    } else {
      asio::async_write(tcp, buffers, std::forward<Handler>(handler));
    }
  }
};

namespace {

std::size_t SizeOf(const Transport::Gathered& buffers) {
  std::size_t size = 0;
  for (const auto& piece : buffers) size += piece.size();
  return size;
}

bool IsCloseFrame(const Transport::Gathered& buffers) {
  return buffers.count > 0 &&
         (*static_cast<const std::uint8_t*>(buffers.items[0].data()) & 0x0F) == 0x8;
}

// More than any answer that the stream itself accepts (its read buffer holds 1536 bytes).
constexpr std::size_t kMaxHandshakeAnswer = 8192;

// Hands the stream the next bytes of the checked handshake answer.
std::size_t ServeHandshakeAnswer(Transport::State& state, asio::mutable_buffer buffer) {
  std::size_t count =
      asio::buffer_copy(buffer, asio::buffer(state.handshakeAnswer) + state.handshakeAnswerServed);
  state.tracker.OnBytesRead(static_cast<const std::uint8_t*>(buffer.data()), count);
  state.handshakeAnswerServed += count;
  if (state.handshakeAnswerServed == state.handshakeAnswer.size()) {
    state.handshakeAnswerPassed = true;
    std::string().swap(state.handshakeAnswer);
  }
  return count;
}

void ReadHandshakeAnswer(std::shared_ptr<Transport::State> state, asio::mutable_buffer buffer,
                         Transport::IoHandler handler) {
  auto executor = state->Lowest().get_executor();
  if (state->handshakeAnswerChecked) {
    std::size_t count = ServeHandshakeAnswer(*state, buffer);
    asio::post(executor, [handler = std::move(handler), count]() mutable {
      std::move(handler)(error_code(), count);
    });
    return;
  }
  auto chunk = std::make_shared<std::array<char, 2048>>();
  state->ReadFromPeer(
      asio::buffer(*chunk),
      asio::bind_executor(executor, [state, chunk, buffer, handler = std::move(handler)](
                                        const error_code& ec, std::size_t count) mutable {
        if (ec) return std::move(handler)(ec, 0);
        state->handshakeAnswer.append(chunk->data(), count);
        std::size_t end = state->handshakeAnswer.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (state->handshakeAnswer.size() > kMaxHandshakeAnswer) {
            return std::move(handler)(beast::http::error::header_limit, 0);
          }
          return ReadHandshakeAnswer(std::move(state), buffer, std::move(handler));
        }
        std::string head = state->handshakeAnswer.substr(0, end + 4);
        if (!state->handshakeKey.CheckAndRewriteAnswer(head)) {
          return std::move(handler)(beast::websocket::error::bad_sec_accept, 0);
        }
        state->handshakeAnswer.replace(0, head.size(), head);
        state->handshakeAnswerChecked = true;
        std::size_t served = ServeHandshakeAnswer(*state, buffer);
        std::move(handler)(error_code(), served);
      }));
}

// Every byte given is written, re-masked, before the write completes.
void WriteRemasked(std::shared_ptr<Transport::State> state, const Transport::Gathered& buffers,
                   Transport::IoHandler handler) {
  state->remasked.clear();
  state->remasked.reserve(SizeOf(buffers));
  for (const auto& piece : buffers) {
    state->remasker.Rewrite(static_cast<const std::uint8_t*>(piece.data()), piece.size(),
                            state->remasked);
  }
  std::size_t size = SizeOf(buffers);
  auto executor = state->Lowest().get_executor();
  if (state->remasked.empty()) {  // a frame header cut short, held back until it is whole
    asio::post(executor, [handler = std::move(handler), size]() mutable {
      std::move(handler)(error_code(), size);
    });
    return;
  }
  auto& bytes = state->remasked;
  state->WriteAllToPeer(
      asio::buffer(bytes),
      asio::bind_executor(executor, [state, size, handler = std::move(handler)](
                                        const error_code& ec, std::size_t) mutable {
        std::move(handler)(ec, ec ? 0 : size);
      }));
}

}  // namespace

Transport::Transport(beast::tcp_stream stream)
    : state_(std::make_shared<State>(std::move(stream))) {}
Transport::Transport(std::shared_ptr<State> state) : state_(std::move(state)) {}
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() { Close(); }

Transport::executor_type Transport::get_executor() noexcept {
  return state_->Lowest().get_executor();
}
beast::tcp_stream& Transport::next_layer() noexcept { return state_->Lowest(); }
const beast::tcp_stream& Transport::next_layer() const noexcept { return state_->Lowest(); }
FrameTracker& Transport::Tracker() noexcept { return state_->tracker; }

std::string Transport::ReplaceHandshakeKey(std::string_view streamKey) {
  return state_->handshakeKey.Replace(streamKey);
}

void Transport::Close() noexcept {
  if (!state_) return;
  error_code ignored;
  state_->Lowest().socket().close(ignored);
}

void Transport::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto state = state_;
  if (state->handshakeKey.Replaced() && !state->handshakeAnswerPassed) {
    return ReadHandshakeAnswer(std::move(state), buffer, std::move(handler));
  }
  // Every handler here belongs to the network thread; Asio 1.81 cannot post through the
  // executor of an erased handler, so the socket's executor is named directly.
  auto done =
      asio::bind_executor(get_executor(), [state, buffer, handler = std::move(handler)](
                                              const error_code& ec, std::size_t count) mutable {
        state->tracker.OnBytesRead(static_cast<const std::uint8_t*>(buffer.data()), count);
        std::move(handler)(ec, count);
      });
  if (state->tls) {
    state->tls->async_read_some(buffer, std::move(done));
  } else {
    state->tcp.async_read_some(buffer, std::move(done));
  }
}

void Transport::WriteSome(const Gathered& buffers, IoHandler handler) {
  State& state = *state_;
  if (state.holdArmed && IsCloseFrame(buffers)) {
    if (!state.answer) {
      state.held.emplace(State::HeldWrite{buffers, std::move(handler)});
      return;
    }
    state.holdArmed = false;
    // The stream counts the bytes of its own frame as written.
    auto frame = std::exchange(state.answer, nullptr);
    std::size_t size = SizeOf(buffers);
    auto done = asio::bind_executor(get_executor(), [frame, size, handler = std::move(handler)](
                                                        const error_code& ec, std::size_t) mutable {
      std::move(handler)(ec, ec ? 0 : size);
    });
    if (state.tls) {
      asio::async_write(*state.tls, asio::buffer(*frame), std::move(done));
    } else {
      asio::async_write(state.tcp, asio::buffer(*frame), std::move(done));
    }
    return;
  }
  if (state.client) return WriteRemasked(state_, buffers, std::move(handler));
  auto done = asio::bind_executor(get_executor(), std::move(handler));
  if (state.tls) {
    state.tls->async_write_some(buffers, std::move(done));
  } else {
    state.tcp.async_write_some(buffers, std::move(done));
  }
}

void Transport::HoldNextCloseFrame() {
  state_->holdArmed = true;
  state_->answer.reset();
}

void Transport::AnswerClose(std::vector<std::uint8_t> frame) {
  State& state = *state_;
  if (!state.holdArmed) return;
  state.answer = std::make_shared<std::vector<std::uint8_t>>(std::move(frame));
  WriteHeld();
}

void Transport::ReleaseClose() {
  State& state = *state_;
  state.holdArmed = false;
  state.answer.reset();
  WriteHeld();
}

void Transport::WriteHeld() {
  State& state = *state_;
  if (!state.held) return;
  State::HeldWrite held = std::move(*state.held);
  state.held.reset();
  WriteSome(held.buffers, std::move(held.handler));
}

void Transport::AbortClose() {
  State& state = *state_;
  state.holdArmed = false;
  state.answer.reset();
  if (state.held) {
    State::HeldWrite held = std::move(*state.held);
    state.held.reset();
    asio::post(get_executor(), [handler = std::move(held.handler)]() mutable {
      std::move(handler)(asio::error::operation_aborted, 0);
    });
  }
}

void Transport::AsyncTeardown(beast::role_type role, Handler handler) {
  using beast::websocket::async_teardown;
  auto done = asio::bind_executor(get_executor(), std::move(handler));
  if (state_->tls) {
    async_teardown(role, *state_->tls, std::move(done));
  } else {
    async_teardown(role, state_->tcp, std::move(done));
  }
}

void Transport::Teardown(beast::role_type role, error_code& ec) {
  using beast::websocket::teardown;
  if (state_->tls) {
    teardown(role, *state_->tls, ec);
  } else {
    teardown(role, state_->tcp, ec);
  }
}

// ---- the client's connect ----

class Connector : public PendingConnect, public std::enable_shared_from_this<Connector> {
 public:
  Connector(asio::any_io_executor executor, std::string host, std::uint16_t port, bool secure,
            std::chrono::milliseconds limit, ConnectHandler done)
      : executor_(executor),
        resolver_(executor),
        host_(std::move(host)),
        port_(port),
        secure_(secure),
        limit_(limit),
        done_(std::move(done)) {}

  void Start() {
    resolver_.async_resolve(
        host_, std::to_string(port_), tcp::resolver::numeric_service,
        [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type endpoints) {
          self->OnResolved(ec, std::move(endpoints));
        });
  }

  void Cancel() override {
    asio::post(executor_, [self = shared_from_this()] {
      self->canceled_ = true;
      self->resolver_.cancel();
      if (self->state_) {
        error_code ignored;
        self->state_->Lowest().socket().close(ignored);
      }
    });
  }

 private:
  void OnResolved(const error_code& ec, tcp::resolver::results_type endpoints) {
    if (ec || canceled_) return Finish(ec);
    state_ = std::make_shared<Transport::State>(beast::tcp_stream(executor_));
    if (secure_) {
      try {
        state_->context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        state_->context->set_default_verify_paths();
        state_->context->set_verify_mode(asio::ssl::verify_peer);
        state_->tls.emplace(std::move(state_->tcp), *state_->context);
      } catch (const boost::system::system_error& e) {
        return Finish(e.code());
      }
    }
    beast::tcp_stream& lowest = state_->Lowest();
    lowest.expires_after(limit_);
    lowest.async_connect(
        endpoints, [self = shared_from_this()](const error_code& failure, const tcp::endpoint&) {
          self->OnConnected(failure);
        });
  }

  void OnConnected(const error_code& ec) {
    if (ec || canceled_) return Finish(ec);
    if (!secure_) return Finish({});
    auto& tls = *state_->tls;
    error_code notAnAddress;
    asio::ip::make_address(host_, notAnAddress);
    // Server name indication names a host, never an address.
    if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), host_.c_str())) {
      return Finish(
          error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(host_));
    state_->Lowest().expires_after(limit_);
    tls.async_handshake(
        asio::ssl::stream_base::client,
        [self = shared_from_this()](const error_code& failure) { self->OnHandshake(failure); });
  }

  void OnHandshake(const error_code& ec) { Finish(ec); }

  void Finish(error_code ec) {
    if (!ec && canceled_) ec = asio::error::operation_aborted;
    ConnectHandler done = std::exchange(done_, nullptr);
    if (!done) return;
    if (ec) {
      if (state_) {
        error_code ignored;
        state_->Lowest().socket().close(ignored);
      }
      return done(ec, std::nullopt);
    }
    state_->Lowest().expires_never();
    state_->client = true;
    done(ec, Transport(std::exchange(state_, nullptr)));
  }

  asio::any_io_executor executor_;
  tcp::resolver resolver_;
  std::string host_;
  std::uint16_t port_;
  bool secure_;
  std::chrono::milliseconds limit_;
  ConnectHandler done_;
  bool canceled_ = false;
  std::shared_ptr<Transport::State> state_;
};

std::shared_ptr<PendingConnect> Connect(asio::any_io_executor executor, std::string host,
                                        std::uint16_t port, bool secure,
                                        std::chrono::milliseconds limit, ConnectHandler done) {
  auto connector =
      std::make_shared<Connector>(executor, std::move(host), port, secure, limit, std::move(done));
  asio::post(executor, [connector] { connector->Start(); });
  return connector;
}

}  // namespace ft::detail
