#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "channel/TarvoMessages.h"
#include "channel/TarvoServerEventArgs.h"
#include "channel/ZelkTarvoException.h"
#include "format/Utf8.h"

namespace ft {

namespace {

std::shared_ptr<WebSocket> RequireSocket(const std::shared_ptr<WebSocket>& socket) {
  if (!socket) throw std::invalid_argument("the record has no WebSocket");
  return socket;
}

}  // namespace

// Both operations are coroutines so that every failure, also one before the first wait,
// ends up in the returned task rather than in the caller's lap. They copy what they need
// before their first wait: the record may be gone by the time the send completes.

Task<void> TarvoServerEventArgs::ReplyMessage(std::optional<std::string> text) const {
  std::exception_ptr failure;
  try {
    if (!text) throw std::invalid_argument("the reply text is absent");
    std::shared_ptr<WebSocket> socket = RequireSocket(CurrentWebSocket());
    // The frame holds the bytes, which must outlive the send.
    const std::string bytes = ToValidUtf8(*text);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    co_await socket->SendAsync(view, WebSocketMessageType::Text, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw ZelkTarvoException(std::string(TarvoMessages::ReplyFailed), failure);
}

Task<void> TarvoServerEventArgs::Close() const {
  std::exception_ptr failure;
  try {
    std::shared_ptr<WebSocket> socket = RequireSocket(CurrentWebSocket());
    co_await socket->CloseAsync(1000, "Connection Closed");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw ZelkTarvoException(std::string(TarvoMessages::ServerCloseFailed), failure);
}

}  // namespace ft
