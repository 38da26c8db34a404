#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "channel/TarvoClientEventArgs.h"

namespace ft {

// The one concrete client record; the library's own, its name shows only in ToString.
class TarvoClientEventArgsImpl final : public TarvoClientEventArgs {
 public:
  // Every member, in declaration order.
  TarvoClientEventArgsImpl(BackMessageType messageType,
                           std::shared_ptr<ClientWebSocket> currentWebSocket,
                           std::optional<std::string> textMessage,
                           std::shared_ptr<const std::exception> exception, ByteArray binaryMessage,
                           bool endOfMessage);

  // An Error record: no text, no bytes, EndOfMessage true.
  TarvoClientEventArgsImpl(std::shared_ptr<ClientWebSocket> currentWebSocket,
                           std::shared_ptr<const std::exception> exception);

  using Record = std::shared_ptr<const TarvoClientEventArgsImpl>;

  // A received text message (or its part, when EndOfMessage is false).
  static Record TextMessage(std::shared_ptr<ClientWebSocket> currentWebSocket, std::string text,
                            bool endOfMessage);
  // A received binary message (or its part).
  static Record BinaryMessage(std::shared_ptr<ClientWebSocket> currentWebSocket, ByteArray bytes,
                              bool endOfMessage);
  // A failure of a connection attempt or of the receive loop.
  static Record Error(std::shared_ptr<ClientWebSocket> currentWebSocket,
                      std::shared_ptr<const std::exception> exception);

  using TarvoClientEventArgs::Equals;

  std::string ToString() const override;
  bool Equals(const EventArgs* other) const override;
  std::int32_t GetHashCode() const override;
  std::type_index EqualityContract() const override;
  bool PrintMembers(std::string& builder) const override;
  bool Equals(const TarvoClientEventArgs* other) const override;
  virtual bool Equals(const TarvoClientEventArgsImpl* other) const;
};

}  // namespace ft
