// The byte stream under the WebSocket stream: TCP or TLS over TCP, and the client's
// connect. Kept apart from WebSocket.cpp so that the TLS templates are made here alone.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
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
#include <cstring>
#include <utility>

#include "platform/detail/Asio.h"
#include "platform/detail/ClientNonces.h"
#include "platform/detail/Transport.h"

namespace ft::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Follows the bytes that the stream writes: an HTTP head, then frames. Tells whether a
// write must reach the socket before it completes: one that holds part of the HTTP head,
// or the end of a control frame or of the last frame of a message.
class OutgoingFrames {
 public:
  bool Feed(const std::uint8_t* bytes, std::size_t count) {
    bool urgent = false;
    std::size_t i = 0;
    while (i < count) {
      switch (phase_) {
        case Phase::HttpHead:
          urgent = true;
          if (headEnd_.Feed(static_cast<char>(bytes[i++]))) phase_ = Phase::Header;
          break;
        case Phase::Header:
          header_[headerHave_++] = bytes[i++];
          if (headerHave_ >= 2 && headerHave_ == frame_tracker::HeaderLength(header_)) {
            urgent |= OnHeader();
          }
          break;
        case Phase::Payload: {
          const std::uint64_t take = std::min<std::uint64_t>(payloadLeft_, count - i);
          i += static_cast<std::size_t>(take);
          payloadLeft_ -= take;
          if (payloadLeft_ == 0) {
            phase_ = Phase::Header;
            urgent |= endsUrgently_;
          }
          break;
        }
      }
    }
    return urgent;
  }

 private:
  enum class Phase { HttpHead, Header, Payload };

  // Whether the frame has ended with its header and must go out.
  bool OnHeader() {
    const std::uint64_t length = frame_tracker::PayloadLength(header_);
    endsUrgently_ = (header_[0] & 0x80) != 0 || (header_[0] & 0x0F) >= 8;
    headerHave_ = 0;
    payloadLeft_ = length;
    if (length > 0) {
      phase_ = Phase::Payload;
      return false;
    }
    return endsUrgently_;
  }

  Phase phase_ = Phase::HttpHead;
  frame_tracker::HttpHeadEnd headEnd_;
  std::uint8_t header_[14] = {};
  std::size_t headerHave_ = 0;
  std::uint64_t payloadLeft_ = 0;
  bool endsUrgently_ = false;
};

}  // namespace

// The network thread's executor, named by its own type: handlers bound to it and sockets
// made on it need no type-erased executor copied per operation.
Transport::executor_type ConcreteExecutor(const asio::any_io_executor& executor) {
  if (const auto* concrete = executor.target<Transport::executor_type>()) return *concrete;
  using Tracked = decltype(asio::prefer(std::declval<Transport::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  if (const auto* tracked = executor.target<Tracked>()) {
    return asio::require(*tracked, asio::execution::outstanding_work.untracked);
  }
  return NetworkContext().get_executor();  // every socket lives on the network thread
}

struct Transport::State {
  explicit State(beast::tcp_stream stream)
      : executor(ConcreteExecutor(stream.get_executor())),
        tcp(std::move(stream)),
        plain(executor) {}

  Transport::executor_type executor;
  // The TCP connection while it connects, and beneath TLS; moved into `tls` for TLS.
  beast::tcp_stream tcp;
  // The TCP connection without TLS once it is open: a socket on the concrete executor.
  Socket plain;
  bool plainInUse = false;
  std::unique_ptr<asio::ssl::context> context;  // outlives `tls`, declared before it
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  FrameTracker tracker;

  // What the peer sent and the stream has not read yet: one socket read brings as much as
  // has arrived, and the stream's small reads are served from it.
  std::unique_ptr<std::uint8_t[]> inbox;
  std::size_t inboxBegin = 0;
  std::size_t inboxEnd = 0;

  // The stream's answer to a peer's close, held back.
  bool holdArmed = false;
  struct HeldWrite {
    Gathered buffers;
    IoHandler handler;
  };
  std::optional<HeldWrite> held;
  std::shared_ptr<std::vector<std::uint8_t>> answer;

  // What the stream wrote and the socket has not been given yet (see Transport::WriteSome).
  std::vector<std::uint8_t> outbox;
  std::vector<std::uint8_t> sending;  // the socket write in flight
  bool flushing = false;
  // A write whose completion waits for its bytes to reach the socket, and whether they
  // are in the write in flight (otherwise in `outbox`).
  std::optional<IoHandler> waitingWrite;
  std::size_t waitingSize = 0;
  bool waitingInFlight = false;
  std::uint64_t writesGathered = 0;
  error_code writeFailure;
  OutgoingFrames outgoing;

  // A client end's own nonces and masks.
  bool client = false;
  ClientFrameRemasker remasker;
  ClientHandshakeKey handshakeKey;
  // The server's handshake answer, read whole and checked before the stream sees it, then
  // handed out with the bytes that came after it.
  std::string handshakeAnswer;
  std::size_t handshakeAnswerServed = 0;
  bool handshakeAnswerChecked = false;
  bool handshakeAnswerPassed = false;

  beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : tcp; }

  // An open connection without TLS leaves Beast's stream for the plain socket.
  void UsePlainSocket() {
    if (tls || plainInUse) return;
    error_code ec;
    auto socket = tcp.release_socket();
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (!ec) {
      const auto handle = socket.release(ec);
      if (!ec) plain.assign(protocol, handle, ec);
    }
    plainInUse = true;  // a failure leaves it closed: every operation then fails
  }

  void CloseSocket() noexcept {
    error_code ignored;
    if (plainInUse) {
      plain.close(ignored);
    } else {
      Lowest().socket().close(ignored);
    }
  }

  template <class Buffers, class Handler>
  void ReadFromPeer(const Buffers& buffers, Handler&& handler) {
    if (tls) {
      tls->async_read_some(buffers, std::forward<Handler>(handler));
    } else if (plainInUse) {
      plain.async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class Buffers, class Handler>
  void WriteAllToPeer(const Buffers& buffers, Handler&& handler) {
    if (tls) {
      asio::async_write(*tls, buffers, std::forward<Handler>(handler));
    } else if (plainInUse) {
      asio::async_write(plain, buffers, std::forward<Handler>(handler));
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

constexpr std::size_t kInboxSize = 64 * 1024;

// Moves held bytes into the stream's buffer and shows them to the tracker: at most one
// frame header or the payload of one frame. The stream then never holds payload in its own
// buffer: it reads each payload straight into the caller's buffer, and completes that read
// with ours instead of with a completion of its own.
std::size_t ServeInbox(Transport::State& state, asio::mutable_buffer buffer) {
  const std::uint8_t* next = state.inbox.get() + state.inboxBegin;
  const std::size_t count =
      state.tracker.PartLength(next, std::min(buffer.size(), state.inboxEnd - state.inboxBegin));
  std::memcpy(buffer.data(), state.inbox.get() + state.inboxBegin, count);
  state.inboxBegin += count;
  state.tracker.OnBytesRead(static_cast<const std::uint8_t*>(buffer.data()), count);
  return count;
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
  auto executor = state->executor;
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

void FlushIfIdle(const std::shared_ptr<Transport::State>& state, std::uint64_t mark);

// Completions that may not run inside the call that started them. Rather than one trip
// through the io_context each (a lock, and a poll of every socket per trip), they wait in
// a queue of the thread, and one posted drain runs them in order; what they start and what
// completes at once runs in the same drain, one after the other, up to a bound, so that
// the sockets are still polled often.
struct DeferredCompletion {
  Transport::IoHandler handler;
  error_code ec;
  std::size_t count = 0;
  // A gathered write: its bytes go out once the stream has written nothing more.
  std::shared_ptr<Transport::State> gathered;
  std::uint64_t mark = 0;
};

struct DeferredQueue {
  std::vector<DeferredCompletion> items;  // keeps its capacity
  std::size_t next = 0;
  bool drainPosted = false;
};

thread_local DeferredQueue deferred;

constexpr int kMostPerDrain = 256;

void Drain(Transport::executor_type executor) {
  DeferredQueue& queue = deferred;
  // Also when a completion throws: the rest is not stranded.
  struct Leave {
    DeferredQueue& queue;
    Transport::executor_type executor;
    ~Leave() {
      if (queue.next == queue.items.size()) {
        queue.items.clear();
        queue.next = 0;
        queue.drainPosted = false;
      } else {
        asio::post(executor, [executor = executor] { Drain(executor); });
      }
    }
  } leave{queue, executor};
  for (int ran = 0; ran < kMostPerDrain && queue.next < queue.items.size(); ++ran) {
    DeferredCompletion item = std::move(queue.items[queue.next++]);
    std::move(item.handler)(item.ec, item.count);
    if (item.gathered) FlushIfIdle(item.gathered, item.mark);
  }
}

void Defer(Transport::executor_type executor, DeferredCompletion item) {
  DeferredQueue& queue = deferred;
  queue.items.push_back(std::move(item));
  if (queue.drainPosted) return;
  queue.drainPosted = true;
  asio::post(executor, [executor] { Drain(executor); });
}

// More bytes than this wait in the outbox only until the socket has taken them.
constexpr std::size_t kOutboxSize = 64 * 1024;

void Flush(const std::shared_ptr<Transport::State>& state);

void OnFlushed(const std::shared_ptr<Transport::State>& state, const error_code& ec) {
  Transport::State& s = *state;
  s.flushing = false;
  s.sending.clear();
  if (ec) {
    s.writeFailure = ec;
    s.outbox.clear();
    if (s.waitingWrite) {
      Transport::IoHandler handler = std::move(*s.waitingWrite);
      s.waitingWrite.reset();
      std::move(handler)(ec, 0);
    }
    return;
  }
  if (s.waitingWrite && !s.waitingInFlight) return Flush(state);
  if (s.waitingWrite) {
    Transport::IoHandler handler = std::move(*s.waitingWrite);
    s.waitingWrite.reset();
    std::move(handler)(error_code(), s.waitingSize);
  }
  if (!s.flushing && !s.outbox.empty()) Flush(state);
}

// Hands the outbox to the socket.
void Flush(const std::shared_ptr<Transport::State>& state) {
  Transport::State& s = *state;
  s.sending.swap(s.outbox);
  s.outbox.clear();
  s.flushing = true;
  s.waitingInFlight = s.waitingWrite.has_value();
  s.WriteAllToPeer(asio::buffer(s.sending),
                   asio::bind_executor(s.executor, [state](const error_code& ec, std::size_t) {
                     OnFlushed(state, ec);
                   }));
}

// The bytes of one write of the stream are in the outbox: the write completes at once, or,
// when they must reach the peer now (or the outbox is full), once the socket has them.
// Gathered bytes go out as soon as the stream has nothing more to write right away.
void CompleteGathered(const std::shared_ptr<Transport::State>& state, std::size_t size, bool urgent,
                      Transport::IoHandler handler) {
  Transport::State& s = *state;
  if (urgent || s.outbox.size() >= kOutboxSize) {
    s.waitingWrite.emplace(std::move(handler));
    s.waitingSize = size;
    if (!s.flushing) Flush(state);
    return;
  }
  const std::uint64_t mark = ++s.writesGathered;
  Defer(s.executor, {std::move(handler), error_code(), size, state, mark});
}

void FlushIfIdle(const std::shared_ptr<Transport::State>& state, std::uint64_t mark) {
  const Transport::State& s = *state;
  if (s.writesGathered == mark && !s.flushing && !s.outbox.empty()) Flush(state);
}

}  // namespace

Transport::Transport(beast::tcp_stream stream)
    : state_(std::make_shared<State>(std::move(stream))) {
  state_->UsePlainSocket();
}
Transport::Transport(std::shared_ptr<State> state) : state_(std::move(state)) {
  state_->UsePlainSocket();
}
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() { Close(); }

Transport::executor_type Transport::get_executor() noexcept { return state_->executor; }
FrameTracker& Transport::Tracker() noexcept { return state_->tracker; }

std::string Transport::ReplaceHandshakeKey(std::string_view streamKey) {
  return state_->handshakeKey.Replace(streamKey);
}

void Transport::Close() noexcept {
  if (!state_) return;
  state_->CloseSocket();
  state_->inboxBegin = state_->inboxEnd = 0;  // nothing more is read after a close
}

void Transport::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto state = state_;
  if (state->handshakeKey.Replaced() && !state->handshakeAnswerPassed) {
    return ReadHandshakeAnswer(std::move(state), buffer, std::move(handler));
  }
  // Every handler here belongs to the network thread; Asio 1.81 cannot post through the
  // executor of an erased handler, so the socket's executor is named directly.
  if (state->inboxBegin < state->inboxEnd) {
    const std::size_t count = ServeInbox(*state, buffer);
    Defer(state->executor, {std::move(handler), error_code(), count, nullptr, 0});
    return;
  }
  if (!state->inbox) state->inbox = std::make_unique<std::uint8_t[]>(kInboxSize);
  auto done =
      asio::bind_executor(get_executor(), [state, buffer, handler = std::move(handler)](
                                              const error_code& ec, std::size_t count) mutable {
        state->inboxBegin = 0;
        state->inboxEnd = count;
        const std::size_t served = count > 0 ? ServeInbox(*state, buffer) : 0;
        std::move(handler)(served > 0 ? error_code() : ec, served);
      });
  state->ReadFromPeer(asio::buffer(state->inbox.get(), kInboxSize), std::move(done));
}

void Transport::WriteSome(const Gathered& buffers, IoHandler handler) {
  State& state = *state_;
  if (state.writeFailure) {
    Defer(state.executor, {std::move(handler), state.writeFailure, 0, nullptr, 0});
    return;
  }
  const std::size_t size = SizeOf(buffers);
  if (state.holdArmed && IsCloseFrame(buffers)) {
    if (!state.answer) {
      state.held.emplace(State::HeldWrite{buffers, std::move(handler)});
      return;
    }
    state.holdArmed = false;
    // The stream counts the bytes of its own frame as written; ours goes out instead,
    // as it is (it carries its own mask).
    auto frame = std::exchange(state.answer, nullptr);
    state.outbox.insert(state.outbox.end(), frame->begin(), frame->end());
    return CompleteGathered(state_, size, true, std::move(handler));
  }
  bool urgent = false;
  for (const auto& piece : buffers) {
    const auto* bytes = static_cast<const std::uint8_t*>(piece.data());
    urgent |= state.outgoing.Feed(bytes, piece.size());
    if (state.client) {
      state.remasker.Rewrite(bytes, piece.size(), state.outbox);
    } else {
      state.outbox.insert(state.outbox.end(), bytes, bytes + piece.size());
    }
  }
  CompleteGathered(state_, size, urgent, std::move(handler));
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
  } else if (state_->plainInUse) {
    async_teardown(role, state_->plain, std::move(done));
  } else {
    async_teardown(role, state_->tcp, std::move(done));
  }
}

void Transport::Teardown(beast::role_type role, error_code& ec) {
  using beast::websocket::teardown;
  if (state_->tls) {
    teardown(role, *state_->tls, ec);
  } else if (state_->plainInUse) {
    teardown(role, state_->plain, ec);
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
