#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <typeindex>

#include "channel/BackMessageType.h"
#include "channel/ByteArray.h"
#include "channel/Event.h"
#include "platform/WebSocket.h"

namespace ft {

// An immutable record of one received piece of a message, or one failure (an Error
// record), of the channel client. Every record is a TarvoClientEventArgsImpl; handlers see
// only this class. CurrentWebSocket is the client's own socket, not a copy. Records never
// change, so any thread may read, compare, hash and print them.
//
// Equality: texts exactly, kind and flag by value, socket, exception and bytes by
// identity; only records of the same concrete class compare equal. GetHashCode agrees.
class TarvoClientEventArgs : public EventArgs {
 public:
  BackMessageType MessageType() const { return messageType_; }
  const std::shared_ptr<ClientWebSocket>& CurrentWebSocket() const { return currentWebSocket_; }
  const std::optional<std::string>& TextMessage() const { return textMessage_; }
  const std::shared_ptr<const std::exception>& Exception() const { return exception_; }
  const ByteArray& BinaryMessage() const { return binaryMessage_; }
  bool EndOfMessage() const { return endOfMessage_; }

  // The printed form: the concrete class's name, " { ", the members, " }".
  virtual std::string ToString() const = 0;
  // Equal only to a record of the same concrete class with equal members; anything else,
  // an absent argument included, is unequal.
  virtual bool Equals(const EventArgs* other) const = 0;
  virtual std::int32_t GetHashCode() const;
  // The identity of the concrete class.
  virtual std::type_index EqualityContract() const = 0;
  // Appends "MessageType = ..., ..., EndOfMessage = ..." to the builder; always true.
  virtual bool PrintMembers(std::string& builder) const;
  virtual bool Equals(const TarvoClientEventArgs* other) const;
  bool Equals(std::nullptr_t) const { return false; }

 protected:
  TarvoClientEventArgs(BackMessageType messageType,
                       std::shared_ptr<ClientWebSocket> currentWebSocket,
                       std::optional<std::string> textMessage,
                       std::shared_ptr<const std::exception> exception, ByteArray binaryMessage,
                       bool endOfMessage);

 private:
  BackMessageType messageType_;
  std::shared_ptr<ClientWebSocket> currentWebSocket_;
  std::optional<std::string> textMessage_;
  std::shared_ptr<const std::exception> exception_;
  ByteArray binaryMessage_;
  bool endOfMessage_;
};

inline bool operator==(const TarvoClientEventArgs& a, const TarvoClientEventArgs& b) {
  return a.Equals(&b);
}

// Two held records: both absent, or equal records.
inline bool RecordEquals(const std::shared_ptr<const TarvoClientEventArgs>& a,
                         const std::shared_ptr<const TarvoClientEventArgs>& b) {
  return a ? a->Equals(b.get()) : !b;
}

inline std::ostream& operator<<(std::ostream& out, const TarvoClientEventArgs& record) {
  return out << record.ToString();
}

}  // namespace ft

template <>
struct std::hash<ft::TarvoClientEventArgs> {
  std::size_t operator()(const ft::TarvoClientEventArgs& record) const {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(record.GetHashCode()));
  }
};
