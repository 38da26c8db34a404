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

  // An Error record (note the argument order): no text, no bytes, EndOfMessage true.
  TarvoServerEventArgsImpl(std::shared_ptr<const Uri> requestURL,
                           std::shared_ptr<WebSocket> currentWebSocket,
                           std::shared_ptr<const std::exception> exception,
                           std::optional<std::string> ipAddress,
                           std::shared_ptr<const HeaderCollection> wsHeader);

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
