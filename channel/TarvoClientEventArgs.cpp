/*
 * Builds, compares, hashes and prints the records that the client passes to its MessageReceived
 * handlers. The abstract base holds the members and does the work on them, while the concrete
 * class supplies the identity through EqualityContract and forwards its overrides to the base.
 * Three factories make the records, one for each kind, and leave the payload members of the other
 * kinds empty. Equality and hashing must treat a member the same way, by value or by identity, or
 * equal records would get different hashes.
 */
#include "channel/TarvoClientEventArgs.h"

#include <utility>

#include "channel/detail/RecordHash.h"
#include "channel/detail/TarvoClientEventArgsImpl.h"

namespace ft {

// Stores the combination as given; the factories below are what keep the kind and the filled
// payload matched.
TarvoClientEventArgs::TarvoClientEventArgs(BackMessageType messageType,
                                           std::shared_ptr<ClientWebSocket> currentWebSocket,
                                           std::optional<std::string> textMessage,
                                           std::shared_ptr<const std::exception> exception,
                                           ByteArray binaryMessage, bool endOfMessage)
    : messageType_(messageType),
      currentWebSocket_(std::move(currentWebSocket)),
      textMessage_(std::move(textMessage)),
      exception_(std::move(exception)),
      binaryMessage_(std::move(binaryMessage)),
      endOfMessage_(endOfMessage) {}

std::int32_t TarvoClientEventArgs::GetHashCode() const {
  // Starting from the concrete class mirrors the class check in Equals. IdentityHashOf stands
  // where Equals uses SameObject, so a change to one comparison needs the same change here.
  detail::RecordHasher hasher(EqualityContract());
  hasher.Add(detail::HashOf(messageType_));
  hasher.Add(detail::IdentityHashOf(currentWebSocket_));
  hasher.Add(detail::HashOf(textMessage_));
  hasher.Add(detail::IdentityHashOf(exception_));
  hasher.Add(detail::IdentityHashOf(binaryMessage_));
  hasher.Add(detail::HashOf(endOfMessage_));
  return hasher.Value();
}

// Each separator belongs to the name that follows it, so a further member is one more pair at the
// end. The result true makes ToString put a space before the closing brace.
bool TarvoClientEventArgs::PrintMembers(std::string& builder) const {
  builder += "MessageType = ";
  detail::AppendValue(builder, messageType_);
  builder += ", CurrentWebSocket = ";
  detail::AppendObject(builder, currentWebSocket_);
  builder += ", TextMessage = ";
  detail::AppendValue(builder, textMessage_);
  builder += ", Exception = ";
  detail::AppendValue(builder, exception_);
  builder += ", BinaryMessage = ";
  detail::AppendByteArray(builder, binaryMessage_);
  builder += ", EndOfMessage = ";
  detail::AppendValue(builder, endOfMessage_);
  return true;
}

bool TarvoClientEventArgs::Equals(const TarvoClientEventArgs* other) const {
  if (this == other) return true;
  if (other == nullptr) return false;
  // Both sides report their run-time class, so the answer does not depend on which record is
  // asked.
  if (EqualityContract() != other->EqualityContract()) return false;
  // An absent text differs from an empty one. Two binary records with the same bytes in separate
  // arrays are unequal.
  return messageType_ == other->messageType_ &&
         detail::SameObject(currentWebSocket_, other->currentWebSocket_) &&
         textMessage_ == other->textMessage_ && detail::SameObject(exception_, other->exception_) &&
         detail::SameObject(binaryMessage_, other->binaryMessage_) &&
         endOfMessage_ == other->endOfMessage_;
}

TarvoClientEventArgsImpl::TarvoClientEventArgsImpl(
    BackMessageType messageType, std::shared_ptr<ClientWebSocket> currentWebSocket,
    std::optional<std::string> textMessage, std::shared_ptr<const std::exception> exception,
    ByteArray binaryMessage, bool endOfMessage)
    : TarvoClientEventArgs(messageType, std::move(currentWebSocket), std::move(textMessage),
                           std::move(exception), std::move(binaryMessage), endOfMessage) {}

// An error record carries neither text nor bytes, and no further part follows it, so its end flag
// is true.
TarvoClientEventArgsImpl::TarvoClientEventArgsImpl(
    std::shared_ptr<ClientWebSocket> currentWebSocket,
    std::shared_ptr<const std::exception> exception)
    : TarvoClientEventArgs(BackMessageType::Error, std::move(currentWebSocket), std::nullopt,
                           std::move(exception), nullptr, true) {}

// The text counts as present even when it is empty. With frame gathering off, a text message that
// arrives in two receives gives two records, the first with endOfMessage false, the second with
// true.
TarvoClientEventArgsImpl::Record TarvoClientEventArgsImpl::TextMessage(
    std::shared_ptr<ClientWebSocket> currentWebSocket, std::string text, bool endOfMessage) {
  return std::make_shared<const TarvoClientEventArgsImpl>(
      BackMessageType::Text, std::move(currentWebSocket), std::move(text), nullptr, nullptr,
      endOfMessage);
}

// The client moves the received bytes into a fresh array for each record, so a later receive does
// not touch them.
TarvoClientEventArgsImpl::Record TarvoClientEventArgsImpl::BinaryMessage(
    std::shared_ptr<ClientWebSocket> currentWebSocket, ByteArray bytes, bool endOfMessage) {
  return std::make_shared<const TarvoClientEventArgsImpl>(BackMessageType::Binary,
                                                          std::move(currentWebSocket), std::nullopt,
                                                          nullptr, std::move(bytes), endOfMessage);
}

TarvoClientEventArgsImpl::Record TarvoClientEventArgsImpl::Error(
    std::shared_ptr<ClientWebSocket> currentWebSocket,
    std::shared_ptr<const std::exception> exception) {
  return std::make_shared<const TarvoClientEventArgsImpl>(std::move(currentWebSocket),
                                                          std::move(exception));
}

std::string TarvoClientEventArgsImpl::ToString() const {
  std::string builder = "TarvoClientEventArgsImpl { ";
  if (PrintMembers(builder)) builder += " ";
  builder += "}";
  return builder;
}

bool TarvoClientEventArgsImpl::Equals(const EventArgs* other) const {
  // The cast gives null for an absent argument or a record of another class, and the base answers
  // null with false. Its result type also selects the overload that compares members.
  return Equals(dynamic_cast<const TarvoClientEventArgsImpl*>(other));
}

std::int32_t TarvoClientEventArgsImpl::GetHashCode() const {
  // Naming the base turns virtual dispatch off; without it this method would call itself.
  return TarvoClientEventArgs::GetHashCode();
}

std::type_index TarvoClientEventArgsImpl::EqualityContract() const {
  return typeid(TarvoClientEventArgsImpl);
}

bool TarvoClientEventArgsImpl::PrintMembers(std::string& builder) const {
  return TarvoClientEventArgs::PrintMembers(builder);
}

bool TarvoClientEventArgsImpl::Equals(const TarvoClientEventArgs* other) const {
  // The upcast selects the EventArgs overload; passing the argument unchanged would call this same
  // method again.
  return Equals(static_cast<const EventArgs*>(other));
}

// Both overloads above end here. The base comparison must be called by its qualified name: a
// virtual call would lead back here through those overloads without end.
bool TarvoClientEventArgsImpl::Equals(const TarvoClientEventArgsImpl* other) const {
  return this == other || TarvoClientEventArgs::Equals(other);
}

}  // namespace ft
