#include "console/ClientConnection.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "channel/CloseStatus.h"
#include "channel/TarvoMessages.h"
#include "channel/ZelkTarvoException.h"
#include "format/Utf8.h"

namespace ft {

Task<void> ClientConnection::SendOffer(std::string text) {
  try {
    if (!socket_) throw std::logic_error("the connection holds no WebSocket");
    // Kept in this frame: the socket reads the bytes until the send has finished.
    const std::string bytes = ToValidUtf8(text);
    co_await socket_->SendAsync(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        WebSocketMessageType::Text, true);
  } catch (...) {
    throw ZelkTarvoException(std::string(TarvoMessages::ClientSendFailed),
                             std::current_exception());
  }
}

Task<void> ClientConnection::SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) {
  co_await socket_->SendAsync(bytes, WebSocketMessageType::Binary, endOfMessage);
}

Task<void> ClientConnection::CloseUnfinished() {
  co_await socket_->CloseAsync(CloseStatus::NormalClosure,
                               std::string(CloseStatus::ClientDescription));
}

}  // namespace ft
