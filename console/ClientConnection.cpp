#include "console/ClientConnection.h"

#include <string>
#include <utility>

#include "channel/CloseStatus.h"
#include "channel/TarvoClient.h"

namespace ft {

Task<void> ClientConnection::SendOffer(std::string text) {
  return TarvoClient::SendTextMessageOn(socket_, std::move(text));
}

// The socket's own task, without a coroutine of its own per frame: SendAsync stores every
// failure in the task it returns.
Task<void> ClientConnection::SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) {
  return socket_->SendAsync(bytes, WebSocketMessageType::Binary, endOfMessage);
}

Task<void> ClientConnection::CloseUnfinished() {
  co_await socket_->CloseAsync(CloseStatus::NormalClosure,
                               std::string(CloseStatus::ClientDescription));
}

}  // namespace ft
