#include "console/ClientConnection.h"

#include <string>
#include <utility>

#include "channel/CloseStatus.h"
#include "channel/TarvoClient.h"

namespace ft {

Task<void> ClientConnection::SendOffer(std::string text) {
  return TarvoClient::SendTextMessageOn(socket_, std::move(text));
}

Task<void> ClientConnection::SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) {
  co_await socket_->SendAsync(bytes, WebSocketMessageType::Binary, endOfMessage);
}

Task<void> ClientConnection::CloseUnfinished() {
  co_await socket_->CloseAsync(CloseStatus::NormalClosure,
                               std::string(CloseStatus::ClientDescription));
}

}  // namespace ft
