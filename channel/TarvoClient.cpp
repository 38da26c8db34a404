#include "channel/TarvoClient.h"

#include <chrono>
#include <coroutine>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "channel/CloseStatus.h"
#include "channel/ReconnectRule.h"
#include "channel/TarvoMessages.h"
#include "channel/ZelkTarvoException.h"
#include "channel/detail/TarvoClientEventArgsImpl.h"
#include "format/Utf8.h"
#include "platform/ThreadPool.h"
#include "platform/Uri.h"

namespace ft {

namespace {

// Always suspends, and continues on the network thread, later.
struct ContinueLaterOnNetworkThread {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    ThreadPool::Post([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

// The pause before a retry. It leaves the current thread first: when every attempt fails
// at once (a bad address), the caller of StartTarvoClient must get its task back before
// any pause or retry, and a timer that has already fired would not suspend.
Task<void> Pause(int milliseconds) {
  co_await ContinueLaterOnNetworkThread{};
  co_await ThreadPool::Delay(std::chrono::milliseconds(milliseconds));
}

Uri ParseServerAddress(const std::string& address) {
  Uri uri = Uri::Parse(address);
  if (uri.Scheme() != "ws" && uri.Scheme() != "wss") {
    throw std::invalid_argument("a server address needs the scheme ws or wss: " + address);
  }
  return uri;
}

}  // namespace

TarvoClient::TarvoClient(std::string address, bool autoReconnectOn, bool gatherFramesOn)
    : TarvoClient(std::move(address), autoReconnectOn, gatherFramesOn, ReconnectSettings{}) {}

TarvoClient::TarvoClient(std::string address, bool autoReconnectOn, bool gatherFramesOn,
                         ReconnectSettings reconnect)
    : serverAddress_(std::move(address)),
      autoReconnect_(autoReconnectOn),
      gatherFrames_(gatherFramesOn),
      reconnectMaxTimes_(reconnect.MaxTimes),
      reconnectTryDelay_(reconnect.TryDelayMilliseconds),
      clientWebSocket_(std::make_shared<ft::ClientWebSocket>()) {}

void TarvoClient::RunClosingStep() {
  // The handlers still see IsConnected true; a handler that throws leaves it so.
  if (isConnected_.load()) ConnectionClosed.Raise(*this, EventArgs{});
  isConnected_.store(false);
}

std::shared_ptr<ft::ClientWebSocket> TarvoClient::ReplaceClientWebSocket() {
  auto fresh = std::make_shared<ft::ClientWebSocket>();
  // Only the loop writes the member, so nothing can come between the two steps.
  std::shared_ptr<ft::ClientWebSocket> replaced = clientWebSocket_.load();
  clientWebSocket_.store(fresh);
  // Nothing receives on the old socket any more; releasing it frees its connection at
  // once and makes a sender that still holds it fail rather than write to a dead stream.
  if (replaced) replaced->Dispose();
  return fresh;
}

void TarvoClient::RaiseError(const std::shared_ptr<ft::ClientWebSocket>& socket,
                             std::string_view message, std::exception_ptr cause) {
  std::shared_ptr<const TarvoClientEventArgs> record = TarvoClientEventArgsImpl::Error(
      socket, std::make_shared<const ZelkTarvoException>(std::string(message), std::move(cause)));
  MessageReceived.Raise(*this, record);
}

Task<void> TarvoClient::StartTarvoClient() {
  // The loop runs for as long as it needs the client, whoever else lets go of it.
  const std::shared_ptr<TarvoClient> self = shared_from_this();

  bool firstAttempt = true;
  for (;;) {
    reconnectAttempts = NextReconnectAttempt(reconnectAttempts);
    const std::shared_ptr<ft::ClientWebSocket> socket =
        firstAttempt ? clientWebSocket_.load() : ReplaceClientWebSocket();
    firstAttempt = false;

    std::exception_ptr connectFailure;
    try {
      const Uri uri = ParseServerAddress(serverAddress_);
      co_await socket->ConnectAsync(uri);
    } catch (...) {
      connectFailure = std::current_exception();
    }
    if (connectFailure) {
      RunClosingStep();
      if (!autoReconnect_) {
        RaiseError(socket, TarvoMessages::ClientConnectFailed, connectFailure);
        co_return;
      }
      if (!IsReconnectAllowed(reconnectAttempts, reconnectMaxTimes_)) co_return;
      co_await Pause(reconnectTryDelay_);
      continue;
    }

    isConnected_.store(true);
    Connected.Raise(*this, EventArgs{});
    reconnectAttempts = 0;

    std::exception_ptr communicationFailure;
    // Records get copies of what the buffer received, so it is made anew only when
    // ReceiveBufferSize changes.
    std::vector<std::uint8_t> buffer;
    try {
      while (socket->State() == WebSocketState::Open) {
        const int bufferSize = ReceiveBufferSize();
        if (bufferSize < 1) throw std::length_error("ReceiveBufferSize must be at least 1 byte");
        if (buffer.size() != static_cast<std::size_t>(bufferSize)) {
          buffer = std::vector<std::uint8_t>(static_cast<std::size_t>(bufferSize));
        }
        std::vector<std::uint8_t> received;
        WebSocketReceiveResult result;
        do {
          result = co_await socket->ReceiveAsync(buffer);
          if (result.Count < 0 || static_cast<std::size_t>(result.Count) > buffer.size()) {
            throw std::out_of_range("a receive reported more bytes than its buffer holds");
          }
          received.insert(received.end(), buffer.begin(), buffer.begin() + result.Count);
        } while (gatherFrames_ && !result.EndOfMessage &&
                 result.MessageType != WebSocketMessageType::Close);

        if (result.MessageType == WebSocketMessageType::Close) {
          co_await socket->CloseAsync(CloseStatus::NormalClosure,
                                      std::string(CloseStatus::ClientDescription));
          break;
        }

        received.shrink_to_fit();
        std::shared_ptr<const TarvoClientEventArgs> record;
        if (result.MessageType == WebSocketMessageType::Text) {
          record = TarvoClientEventArgsImpl::TextMessage(socket, DecodeUtf8Lenient(received),
                                                         result.EndOfMessage);
        } else {
          record = TarvoClientEventArgsImpl::BinaryMessage(
              socket, std::make_shared<const std::vector<std::uint8_t>>(std::move(received)),
              result.EndOfMessage);
        }
        MessageReceived.Raise(*this, record);
      }
    } catch (...) {
      communicationFailure = std::current_exception();
    }

    RunClosingStep();
    if (communicationFailure) {
      if (!autoReconnect_) {
        RaiseError(socket, TarvoMessages::ClientCommunicationFailed, communicationFailure);
        co_return;
      }
      co_await Pause(reconnectTryDelay_);
      if (!IsReconnectAllowed(reconnectAttempts, reconnectMaxTimes_)) co_return;
      continue;
    }
    if (!autoReconnect_) co_return;
  }
}

Task<void> TarvoClient::SendTextMessage(std::optional<std::string> text) {
  return SendTextMessageOn(clientWebSocket_.load(), std::move(text));
}

Task<void> TarvoClient::SendTextMessageOn(std::shared_ptr<WebSocket> socket,
                                          std::optional<std::string> text) {
  try {
    if (!text) throw std::invalid_argument("the text to send is absent");
    if (!socket) throw std::logic_error("there is no WebSocket to send on");
    // Kept in this frame: the socket reads the bytes until the send has finished.
    const std::string bytes = ToValidUtf8(*text);
    co_await socket->SendAsync(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        WebSocketMessageType::Text, true);
  } catch (...) {
    throw ZelkTarvoException(std::string(TarvoMessages::ClientSendFailed),
                             std::current_exception());
  }
}

}  // namespace ft
