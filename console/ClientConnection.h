#pragma once

#include <memory>
#include <utility>

#include "console/TransferConnection.h"
#include "platform/WebSocket.h"

namespace ft {

// The connecting role's connection: the offer and the frames on the socket that was
// current at the connection test, so that a reconnect in between can neither send the
// offer alone to the new connection nor the frames without it. The peer is told nothing
// of a failure.
class ClientConnection final : public TransferConnection {
 public:
  explicit ClientConnection(std::shared_ptr<ClientWebSocket> takenSocket)
      : socket_(std::move(takenSocket)) {}

  // As the channel client's SendTextMessage, on the taken socket: the text as valid
  // UTF-8, a failure as a ZelkTarvoException with the client's send-failed message.
  Task<void> SendOffer(std::string text) override;
  Task<void> SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) override;
  // Closes with status 1000; the channel client then connects again.
  Task<void> CloseUnfinished() override;
  Task<void> SendFailureNotice() override { return CompletedTask(); }

 private:
  std::shared_ptr<ClientWebSocket> socket_;
};

}  // namespace ft
