/*
 * Builds, compares, hashes and prints the records of plain HTTP requests. The base class keeps the
 * request's parts and implements the operations over them; the concrete class names itself through
 * EqualityContract and ToString and passes the rest down to the base. Comparison enters through
 * any of the concrete class's overloads, narrows the argument to that class and finishes in the
 * base's member comparison. Hashing follows the same member rules, so equal records hash alike.
 */
#include "channel/TarvoRequestEventArgs.h"

#include <utility>

#include "channel/detail/RecordHash.h"
#include "channel/detail/TarvoRequestEventArgsImpl.h"

namespace ft {

// Takes over the references without looking into them, so pointers may be null and texts absent.
// An absent body stays distinct from an empty one.
TarvoRequestEventArgs::TarvoRequestEventArgs(std::shared_ptr<const Uri> requestURL,
                                             std::optional<std::string> requestMethod,
                                             std::optional<std::string> requestBody,
                                             std::shared_ptr<const HeaderCollection> requestHeaders,
                                             std::shared_ptr<const NameValueCollection> queryString,
                                             std::shared_ptr<HttpListenerRequest> request,
                                             std::shared_ptr<HttpListenerResponse> response,
                                             std::optional<std::string> clientIP)
    : requestURL_(std::move(requestURL)),
      requestMethod_(std::move(requestMethod)),
      requestBody_(std::move(requestBody)),
      requestHeaders_(std::move(requestHeaders)),
      queryString_(std::move(queryString)),
      request_(std::move(request)),
      response_(std::move(response)),
      clientIP_(std::move(clientIP)) {}

std::int32_t TarvoRequestEventArgs::GetHashCode() const {
  detail::RecordHasher hasher(EqualityContract());
  // The address is hashed as a value because Equals compares it with SameUri. An identity hash
  // here would separate records whose addresses are equal but held in different objects.
  hasher.Add(detail::HashOf(requestURL_));
  hasher.Add(detail::HashOf(requestMethod_));
  hasher.Add(detail::HashOf(requestBody_));
  // These four are hashed by identity to match SameObject in Equals.
  hasher.Add(detail::IdentityHashOf(requestHeaders_));
  hasher.Add(detail::IdentityHashOf(queryString_));
  hasher.Add(detail::IdentityHashOf(request_));
  hasher.Add(detail::IdentityHashOf(response_));
  hasher.Add(detail::HashOf(clientIP_));
  return hasher.Value();
}

// Appends to what the builder already holds and does not clear it, which lets ToString write the
// class name and opening brace first.
bool TarvoRequestEventArgs::PrintMembers(std::string& builder) const {
  builder += "RequestURL = ";
  detail::AppendValue(builder, requestURL_);
  builder += ", RequestMethod = ";
  detail::AppendValue(builder, requestMethod_);
  builder += ", RequestBody = ";
  detail::AppendValue(builder, requestBody_);
  builder += ", RequestHeaders = ";
  detail::AppendObject(builder, requestHeaders_);
  builder += ", QueryString = ";
  detail::AppendObject(builder, queryString_);
  builder += ", Request = ";
  detail::AppendObject(builder, request_);
  builder += ", Response = ";
  detail::AppendObject(builder, response_);
  builder += ", ClientIP = ";
  detail::AppendValue(builder, clientIP_);
  return true;
}

bool TarvoRequestEventArgs::Equals(const TarvoRequestEventArgs* other) const {
  if (this == other) return true;
  // The null test must come before the class check, which calls a method on the other record.
  if (other == nullptr) return false;
  if (EqualityContract() != other->EqualityContract()) return false;
  // Two requests with the same address, method and body still differ when their request or
  // response objects are different ones.
  return detail::SameUri(requestURL_, other->requestURL_) &&
         requestMethod_ == other->requestMethod_ && requestBody_ == other->requestBody_ &&
         detail::SameObject(requestHeaders_, other->requestHeaders_) &&
         detail::SameObject(queryString_, other->queryString_) &&
         detail::SameObject(request_, other->request_) &&
         detail::SameObject(response_, other->response_) && clientIP_ == other->clientIP_;
}

TarvoRequestEventArgsImpl::TarvoRequestEventArgsImpl(
    std::shared_ptr<const Uri> requestURL, std::optional<std::string> requestMethod,
    std::optional<std::string> requestBody, std::shared_ptr<const HeaderCollection> requestHeaders,
    std::shared_ptr<const NameValueCollection> queryString,
    std::shared_ptr<HttpListenerRequest> request, std::shared_ptr<HttpListenerResponse> response,
    std::optional<std::string> clientIP)
    : TarvoRequestEventArgs(std::move(requestURL), std::move(requestMethod), std::move(requestBody),
                            std::move(requestHeaders), std::move(queryString), std::move(request),
                            std::move(response), std::move(clientIP)) {}

std::string TarvoRequestEventArgsImpl::ToString() const {
  std::string builder = "TarvoRequestEventArgsImpl { ";
  // The opening part already ends in a space, so a PrintMembers that returned false without
  // appending would give "TarvoRequestEventArgsImpl { }".
  if (PrintMembers(builder)) builder += " ";
  builder += "}";
  return builder;
}

bool TarvoRequestEventArgsImpl::Equals(const EventArgs* other) const {
  // A null argument stays null through the cast, and a record of another class becomes null, so
  // both end as unequal.
  return Equals(dynamic_cast<const TarvoRequestEventArgsImpl*>(other));
}

std::int32_t TarvoRequestEventArgsImpl::GetHashCode() const {
  // The base computes the hash but asks EqualityContract virtually, so this class's identity still
  // goes into it.
  return TarvoRequestEventArgs::GetHashCode();
}

std::type_index TarvoRequestEventArgsImpl::EqualityContract() const {
  // Names the class itself, not the object's run-time type, so a class derived from this one would
  // need its own override to count as different.
  return typeid(TarvoRequestEventArgsImpl);
}

bool TarvoRequestEventArgsImpl::PrintMembers(std::string& builder) const {
  return TarvoRequestEventArgs::PrintMembers(builder);
}

bool TarvoRequestEventArgsImpl::Equals(const TarvoRequestEventArgs* other) const {
  // The cast leads to the EventArgs overload, which checks the class; without it the call would
  // resolve to this method again.
  return Equals(static_cast<const EventArgs*>(other));
}

// The argument is already of this class or null here. The qualified name keeps the call from
// dispatching back to the override above, which would recurse without end.
bool TarvoRequestEventArgsImpl::Equals(const TarvoRequestEventArgsImpl* other) const {
  return this == other || TarvoRequestEventArgs::Equals(other);
}

}  // namespace ft
