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
#include "platform/HeaderCollection.h"
#include "platform/Task.h"
#include "platform/Uri.h"
#include "platform/WebSocket.h"

namespace ft {

// An immutable record of one event on one server-side WebSocket connection: the
// connection, each received piece of a message, a failure (an Error record) and the close.
// Every record is a TarvoServerEventArgsImpl; handlers see only this class.
//
// A record refers to its member objects and copies none of them: CurrentWebSocket is the
// connection's own socket, so a record kept after its event still acts on the live
// connection. Records never change, so any thread may read, compare, hash and print them.
//
// Equality: texts exactly, URIs as URIs, kind and flag by value, everything else (socket,
// headers, exception, bytes) by identity; only records of the same concrete class compare
// equal. GetHashCode agrees with it.
class TarvoServerEventArgs : public EventArgs {
 public:
  const std::shared_ptr<const Uri>& RequestURL() const { return requestURL_; }
  BackMessageType MessageType() const { return messageType_; }
  const std::shared_ptr<WebSocket>& CurrentWebSocket() const { return currentWebSocket_; }
  const std::shared_ptr<const HeaderCollection>& WSHeader() const { return wsHeader_; }
  const std::shared_ptr<const std::exception>& Exception() const { return exception_; }
  const std::optional<std::string>& IpAddress() const { return ipAddress_; }
  const std::optional<std::string>& TextMessage() const { return textMessage_; }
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
  // Appends "RequestURL = ..., ..., EndOfMessage = ..." to the builder; always true.
  virtual bool PrintMembers(std::string& builder) const;
  virtual bool Equals(const TarvoServerEventArgs* other) const;
  bool Equals(std::nullptr_t) const { return false; }

  // Sends the text as one UTF-8 text message on CurrentWebSocket. Never throws: a failure
  // (the text absent, the send refused or broken) fails the task with ZelkTarvoException
  // "收到客户端数据后服务器端回复文本时出现异常". Any thread; one send at a time on a
  // connection is the caller's duty.
  Task<void> ReplyMessage(std::optional<std::string> text) const;

  // Closes CurrentWebSocket with the full closing handshake, status 1000 and
  // "Connection Closed". Never throws: a failure fails the task with ZelkTarvoException
  // "关闭服务器端连接时出现异常". Any thread.
  Task<void> Close() const;

 protected:
  TarvoServerEventArgs(std::shared_ptr<const Uri> requestURL, BackMessageType messageType,
                       std::shared_ptr<WebSocket> currentWebSocket,
                       std::shared_ptr<const HeaderCollection> wsHeader,
                       std::shared_ptr<const std::exception> exception,
                       std::optional<std::string> ipAddress, std::optional<std::string> textMessage,
                       ByteArray binaryMessage, bool endOfMessage);

 private:
  std::shared_ptr<const Uri> requestURL_;
  BackMessageType messageType_;
  std::shared_ptr<WebSocket> currentWebSocket_;
  std::shared_ptr<const HeaderCollection> wsHeader_;
  std::shared_ptr<const std::exception> exception_;
  std::optional<std::string> ipAddress_;
  std::optional<std::string> textMessage_;
  ByteArray binaryMessage_;
  bool endOfMessage_;
};

inline bool operator==(const TarvoServerEventArgs& a, const TarvoServerEventArgs& b) {
  return a.Equals(&b);
}

// Two held records: both absent, or equal records.
inline bool RecordEquals(const std::shared_ptr<const TarvoServerEventArgs>& a,
                         const std::shared_ptr<const TarvoServerEventArgs>& b) {
  return a ? a->Equals(b.get()) : !b;
}

inline std::ostream& operator<<(std::ostream& out, const TarvoServerEventArgs& record) {
  return out << record.ToString();
}

}  // namespace ft

template <>
struct std::hash<ft::TarvoServerEventArgs> {
  std::size_t operator()(const ft::TarvoServerEventArgs& record) const {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(record.GetHashCode()));
  }
};
