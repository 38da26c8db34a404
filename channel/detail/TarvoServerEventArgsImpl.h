#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "channel/TarvoServerEventArgs.h"

namespace ft {

// The one concrete server record; the library's own, its name shows only in ToString.
class TarvoServerEventArgsImpl final : public TarvoServerEventArgs {
 public:
  // Every member, in declaration order.
  TarvoServerEventArgsImpl(std::shared_ptr<const Uri> requestURL, BackMessageType messageType,
                           std::shared_ptr<WebSocket> currentWebSocket,
                           std::shared_ptr<const HeaderCollection> wsHeader,
                           std::shared_ptr<const std::exception> exception,
                           std::optional<std::string> ipAddress,
                           std::optional<std::string> textMessage, ByteArray binaryMessage,
                           bool endOfMessage);

  // An Error record: no text, no bytes, EndOfMessage true. Error() below takes the same
  // members in the order of the other factories.
  TarvoServerEventArgsImpl(std::shared_ptr<const Uri> requestURL,
                           std::shared_ptr<WebSocket> currentWebSocket,
                           std::shared_ptr<const std::exception> exception,
                           std::optional<std::string> ipAddress,
                           std::shared_ptr<const HeaderCollection> wsHeader);

  using Record = std::shared_ptr<const TarvoServerEventArgsImpl>;

  // A connection opened or closed (ClientConnected, ConnectionClosed): MessageType Text, an
  // empty text, no bytes, no exception, EndOfMessage true.
  static Record Connection(std::shared_ptr<const Uri> requestURL,
                           std::shared_ptr<WebSocket> currentWebSocket,
                           std::shared_ptr<const HeaderCollection> wsHeader,
                           std::optional<std::string> ipAddress);
  // A received text message (or its part, when EndOfMessage is false).
  static Record TextMessage(std::shared_ptr<const Uri> requestURL,
                            std::shared_ptr<WebSocket> currentWebSocket,
                            std::shared_ptr<const HeaderCollection> wsHeader,
                            std::optional<std::string> ipAddress, std::string text,
                            bool endOfMessage);
  // A received binary message (or its part).
  static Record BinaryMessage(std::shared_ptr<const Uri> requestURL,
                              std::shared_ptr<WebSocket> currentWebSocket,
                              std::shared_ptr<const HeaderCollection> wsHeader,
                              std::optional<std::string> ipAddress, ByteArray bytes,
                              bool endOfMessage);
  // A failure of the connection's receive loop.
  static Record Error(std::shared_ptr<const Uri> requestURL,
                      std::shared_ptr<WebSocket> currentWebSocket,
                      std::shared_ptr<const HeaderCollection> wsHeader,
                      std::optional<std::string> ipAddress,
                      std::shared_ptr<const std::exception> exception);

  using TarvoServerEventArgs::Equals;

  std::string ToString() const override;
  bool Equals(const EventArgs* other) const override;
  std::int32_t GetHashCode() const override;
  std::type_index EqualityContract() const override;
  bool PrintMembers(std::string& builder) const override;
  bool Equals(const TarvoServerEventArgs* other) const override;
  virtual bool Equals(const TarvoServerEventArgsImpl* other) const;
};

}  // namespace ft
