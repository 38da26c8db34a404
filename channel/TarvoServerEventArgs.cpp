/*
 * Builds, compares, hashes and prints the records that the server's loops raise, and lets a
 * handler answer or close the connection through the record it was given. The factories of
 * TarvoServerEventArgsImpl pick the kind, text, bytes and end flag for an event and pass them down
 * to the base constructor, which stores them for good. A comparison narrows the other record to
 * the concrete class and ends in the base Equals, whose members and rules GetHashCode mirrors.
 * ReplyMessage and Close act on the stored socket and turn any failure into a ZelkTarvoException.
 */
#include "channel/TarvoServerEventArgs.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "channel/CloseStatus.h"
#include "channel/TarvoMessages.h"
#include "channel/ZelkTarvoException.h"
#include "channel/detail/RecordHash.h"
#include "channel/detail/TarvoServerEventArgsImpl.h"
#include "format/Utf8.h"

namespace ft {

// Takes everything by value and moves it into place without checking it. A null socket is accepted
// here and shows up as a failure only when ReplyMessage or Close needs it.
TarvoServerEventArgs::TarvoServerEventArgs(
    std::shared_ptr<const Uri> requestURL, BackMessageType messageType,
    std::shared_ptr<WebSocket> currentWebSocket, std::shared_ptr<const HeaderCollection> wsHeader,
    std::shared_ptr<const std::exception> exception, std::optional<std::string> ipAddress,
    std::optional<std::string> textMessage, ByteArray binaryMessage, bool endOfMessage)
    : requestURL_(std::move(requestURL)),
      messageType_(messageType),
      currentWebSocket_(std::move(currentWebSocket)),
      wsHeader_(std::move(wsHeader)),
      exception_(std::move(exception)),
      ipAddress_(std::move(ipAddress)),
      textMessage_(std::move(textMessage)),
      binaryMessage_(std::move(binaryMessage)),
      endOfMessage_(endOfMessage) {}

// Must stay in step with Equals: a member compared by identity there is hashed by identity here,
// so equal records get equal hashes. A member added to one has to be added to the other.
std::int32_t TarvoServerEventArgs::GetHashCode() const {
  // The concrete class goes in first through the virtual call, just as Equals compares it before
  // the members.
  detail::RecordHasher hasher(EqualityContract());
  hasher.Add(detail::HashOf(requestURL_));
  hasher.Add(detail::HashOf(messageType_));
  hasher.Add(detail::IdentityHashOf(currentWebSocket_));
  hasher.Add(detail::IdentityHashOf(wsHeader_));
  hasher.Add(detail::IdentityHashOf(exception_));
  hasher.Add(detail::HashOf(ipAddress_));
  hasher.Add(detail::HashOf(textMessage_));
  hasher.Add(detail::IdentityHashOf(binaryMessage_));
  hasher.Add(detail::HashOf(endOfMessage_));
  return hasher.Value();
}

bool TarvoServerEventArgs::PrintMembers(std::string& builder) const {
  builder += "RequestURL = ";
  detail::AppendValue(builder, requestURL_);
  builder += ", MessageType = ";
  detail::AppendValue(builder, messageType_);
  builder += ", CurrentWebSocket = ";
  detail::AppendObject(builder, currentWebSocket_);
  builder += ", WSHeader = ";
  detail::AppendObject(builder, wsHeader_);
  builder += ", Exception = ";
  detail::AppendValue(builder, exception_);
  builder += ", IpAddress = ";
  detail::AppendValue(builder, ipAddress_);
  builder += ", TextMessage = ";
  detail::AppendValue(builder, textMessage_);
  builder += ", BinaryMessage = ";
  detail::AppendByteArray(builder, binaryMessage_);
  builder += ", EndOfMessage = ";
  detail::AppendValue(builder, endOfMessage_);
  // Tells ToString that members were written, so that it puts a space before the closing brace.
  return true;
}

bool TarvoServerEventArgs::Equals(const TarvoServerEventArgs* other) const {
  if (this == other) return true;
  if (other == nullptr) return false;
  // A class derived further would pass the cast in the concrete Equals; this test still keeps it
  // apart if it overrides EqualityContract.
  if (EqualityContract() != other->EqualityContract()) return false;
  // Identity means the same object, not the same content: two binary records whose separate arrays
  // both hold 1, 2, 3 are unequal.
  return detail::SameUri(requestURL_, other->requestURL_) && messageType_ == other->messageType_ &&
         detail::SameObject(currentWebSocket_, other->currentWebSocket_) &&
         detail::SameObject(wsHeader_, other->wsHeader_) &&
         detail::SameObject(exception_, other->exception_) && ipAddress_ == other->ipAddress_ &&
         textMessage_ == other->textMessage_ &&
         detail::SameObject(binaryMessage_, other->binaryMessage_) &&
         endOfMessage_ == other->endOfMessage_;
}

namespace {

// Returns a shared pointer of its own, so the calling coroutine keeps the socket alive across its
// wait even if the record is released.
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
    // Only an absent text is refused. An empty one passes and is sent as a message of zero bytes.
    if (!text) throw std::invalid_argument("the reply text is absent");
    std::shared_ptr<WebSocket> socket = RequireSocket(CurrentWebSocket());
    // The frame holds the bytes, which must outlive the send.
    const std::string bytes = ToValidUtf8(*text);
    // The length counts bytes, not characters: a text of the single letter é gives a view of 2
    // bytes.
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    // The final true marks the end of the message, so each reply is complete in one send.
    co_await socket->SendAsync(view, WebSocketMessageType::Text, true);
  } catch (...) {
    failure = std::current_exception();
  }
  // Thrown after the try block, where its own catch cannot take it again; the original failure
  // travels inside as the cause.
  if (failure) throw ZelkTarvoException(std::string(TarvoMessages::ReplyFailed), failure);
}

// Asks for the close and raises no event itself; ConnectionClosed comes from the connection's
// receive loop when that loop ends.
Task<void> TarvoServerEventArgs::Close() const {
  std::exception_ptr failure;
  try {
    std::shared_ptr<WebSocket> socket = RequireSocket(CurrentWebSocket());
    co_await socket->CloseAsync(CloseStatus::NormalClosure,
                                std::string(CloseStatus::ServerDescription));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw ZelkTarvoException(std::string(TarvoMessages::ServerCloseFailed), failure);
}

TarvoServerEventArgsImpl::TarvoServerEventArgsImpl(
    std::shared_ptr<const Uri> requestURL, BackMessageType messageType,
    std::shared_ptr<WebSocket> currentWebSocket, std::shared_ptr<const HeaderCollection> wsHeader,
    std::shared_ptr<const std::exception> exception, std::optional<std::string> ipAddress,
    std::optional<std::string> textMessage, ByteArray binaryMessage, bool endOfMessage)
    : TarvoServerEventArgs(std::move(requestURL), messageType, std::move(currentWebSocket),
                           std::move(wsHeader), std::move(exception), std::move(ipAddress),
                           std::move(textMessage), std::move(binaryMessage), endOfMessage) {}

// The form for failures: kind Error, no text, no bytes, end flag true. Its order differs from the
// nine-argument form, with the headers last.
TarvoServerEventArgsImpl::TarvoServerEventArgsImpl(std::shared_ptr<const Uri> requestURL,
                                                   std::shared_ptr<WebSocket> currentWebSocket,
                                                   std::shared_ptr<const std::exception> exception,
                                                   std::optional<std::string> ipAddress,
                                                   std::shared_ptr<const HeaderCollection> wsHeader)
    : TarvoServerEventArgs(std::move(requestURL), BackMessageType::Error,
                           std::move(currentWebSocket), std::move(wsHeader), std::move(exception),
                           std::move(ipAddress), std::nullopt, nullptr, true) {}

// Serves both the connect and the close event. The kind is Text and the text is empty rather than
// absent, so the record alone does not tell these events from a complete empty text message; the
// event that raised it does.
TarvoServerEventArgsImpl::Record TarvoServerEventArgsImpl::Connection(
    std::shared_ptr<const Uri> requestURL, std::shared_ptr<WebSocket> currentWebSocket,
    std::shared_ptr<const HeaderCollection> wsHeader, std::optional<std::string> ipAddress) {
  return std::make_shared<const TarvoServerEventArgsImpl>(
      std::move(requestURL), BackMessageType::Text, std::move(currentWebSocket),
      std::move(wsHeader), nullptr, std::move(ipAddress), std::string(), nullptr, true);
}

// With gathering off, a message that takes three receives becomes three records with end flags
// false, false, true. With gathering on, the loop joins them first and one record carries true.
TarvoServerEventArgsImpl::Record TarvoServerEventArgsImpl::TextMessage(
    std::shared_ptr<const Uri> requestURL, std::shared_ptr<WebSocket> currentWebSocket,
    std::shared_ptr<const HeaderCollection> wsHeader, std::optional<std::string> ipAddress,
    std::string text, bool endOfMessage) {
  return std::make_shared<const TarvoServerEventArgsImpl>(
      std::move(requestURL), BackMessageType::Text, std::move(currentWebSocket),
      std::move(wsHeader), nullptr, std::move(ipAddress), std::move(text), nullptr, endOfMessage);
}

// Takes over the pointer to the bytes without copying them. The text stays absent, unlike the
// empty text of a connection record.
TarvoServerEventArgsImpl::Record TarvoServerEventArgsImpl::BinaryMessage(
    std::shared_ptr<const Uri> requestURL, std::shared_ptr<WebSocket> currentWebSocket,
    std::shared_ptr<const HeaderCollection> wsHeader, std::optional<std::string> ipAddress,
    ByteArray bytes, bool endOfMessage) {
  return std::make_shared<const TarvoServerEventArgsImpl>(
      std::move(requestURL), BackMessageType::Binary, std::move(currentWebSocket),
      std::move(wsHeader), nullptr, std::move(ipAddress), std::nullopt, std::move(bytes),
      endOfMessage);
}

// Reorders its arguments for the five-argument constructor, which sets the kind and the end flag.
TarvoServerEventArgsImpl::Record TarvoServerEventArgsImpl::Error(
    std::shared_ptr<const Uri> requestURL, std::shared_ptr<WebSocket> currentWebSocket,
    std::shared_ptr<const HeaderCollection> wsHeader, std::optional<std::string> ipAddress,
    std::shared_ptr<const std::exception> exception) {
  return std::make_shared<const TarvoServerEventArgsImpl>(
      std::move(requestURL), std::move(currentWebSocket), std::move(exception),
      std::move(ipAddress), std::move(wsHeader));
}

std::string TarvoServerEventArgsImpl::ToString() const {
  std::string builder = "TarvoServerEventArgsImpl { ";
  if (PrintMembers(builder)) builder += " ";
  builder += "}";
  return builder;
}

bool TarvoServerEventArgsImpl::Equals(const EventArgs* other) const {
  // The cast gives null for a null argument and for an object of another class; both end as
  // unequal in the base comparison.
  return Equals(dynamic_cast<const TarvoServerEventArgsImpl*>(other));
}

std::int32_t TarvoServerEventArgsImpl::GetHashCode() const {
  return TarvoServerEventArgs::GetHashCode();
}

std::type_index TarvoServerEventArgsImpl::EqualityContract() const {
  // Names the class explicitly, so a derived class shares this identity until it overrides the
  // method.
  return typeid(TarvoServerEventArgsImpl);
}

bool TarvoServerEventArgsImpl::PrintMembers(std::string& builder) const {
  return TarvoServerEventArgs::PrintMembers(builder);
}

bool TarvoServerEventArgsImpl::Equals(const TarvoServerEventArgs* other) const {
  // The cast selects the EventArgs overload, which does the narrowing. Without it the call would
  // pick this same overload again and never end.
  return Equals(static_cast<const EventArgs*>(other));
}

bool TarvoServerEventArgsImpl::Equals(const TarvoServerEventArgsImpl* other) const {
  // The qualified name calls the base comparison directly; an unqualified Equals would come back
  // to this overload.
  return this == other || TarvoServerEventArgs::Equals(other);
}

}  // namespace ft
