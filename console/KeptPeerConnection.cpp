#include "console/KeptPeerConnection.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ft {

namespace {

constexpr std::string_view FailureNotice = "文件传输失败，请稍后重试";

}  // namespace

Task<void> KeptPeerConnection::SendOffer(std::string text) {
  co_await peer_->ReplyMessage(std::move(text));
}

// The socket's own task, without a coroutine of its own per frame: SendAsync stores every
// failure in the task it returns.
Task<void> KeptPeerConnection::SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) {
  const std::shared_ptr<WebSocket>& webSocket = peer_->CurrentWebSocket();
  if (!webSocket) {
    return Task<void>::FromException(
        std::make_exception_ptr(std::logic_error("the peer's record holds no WebSocket")));
  }
  return webSocket->SendAsync(bytes, WebSocketMessageType::Binary, endOfMessage);
}

Task<void> KeptPeerConnection::CloseUnfinished() { co_await peer_->Close(); }

Task<void> KeptPeerConnection::SendFailureNotice() {
  co_await peer_->ReplyMessage(std::string(FailureNotice));
}

}  // namespace ft
