#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <typeindex>

#include "channel/Event.h"
#include "platform/HeaderCollection.h"
#include "platform/HttpListener.h"
#include "platform/Uri.h"

namespace ft {

// An immutable record of one plain HTTP request that reached the server. Every record is
// a TarvoRequestEventArgsImpl; handlers see only this class. Request and Response are the
// request's own objects: answering it is up to a handler, through Response. Records never
// change, so any thread may read, compare, hash and print them.
//
// Equality: texts exactly, URIs as URIs, everything else (headers, query, request,
// response) by identity; only records of the same concrete class compare equal.
// GetHashCode agrees.
class TarvoRequestEventArgs : public EventArgs {
 public:
  const std::shared_ptr<const Uri>& RequestURL() const { return requestURL_; }
  const std::optional<std::string>& RequestMethod() const { return requestMethod_; }
  // The body text when the server read it; absent otherwise.
  const std::optional<std::string>& RequestBody() const { return requestBody_; }
  const std::shared_ptr<const HeaderCollection>& RequestHeaders() const { return requestHeaders_; }
  const std::shared_ptr<const NameValueCollection>& QueryString() const { return queryString_; }
  const std::shared_ptr<HttpListenerRequest>& Request() const { return request_; }
  const std::shared_ptr<HttpListenerResponse>& Response() const { return response_; }
  const std::optional<std::string>& ClientIP() const { return clientIP_; }

  // The printed form: the concrete class's name, " { ", the members, " }".
  virtual std::string ToString() const = 0;
  // Equal only to a record of the same concrete class with equal members; anything else,
  // an absent argument included, is unequal.
  virtual bool Equals(const EventArgs* other) const = 0;
  virtual std::int32_t GetHashCode() const;
  // The identity of the concrete class.
  virtual std::type_index EqualityContract() const = 0;
  // Appends "RequestURL = ..., ..., ClientIP = ..." to the builder; always true.
  virtual bool PrintMembers(std::string& builder) const;
  virtual bool Equals(const TarvoRequestEventArgs* other) const;
  bool Equals(std::nullptr_t) const { return false; }

 protected:
  TarvoRequestEventArgs(std::shared_ptr<const Uri> requestURL,
                        std::optional<std::string> requestMethod,
                        std::optional<std::string> requestBody,
                        std::shared_ptr<const HeaderCollection> requestHeaders,
                        std::shared_ptr<const NameValueCollection> queryString,
                        std::shared_ptr<HttpListenerRequest> request,
                        std::shared_ptr<HttpListenerResponse> response,
                        std::optional<std::string> clientIP);

 private:
  std::shared_ptr<const Uri> requestURL_;
  std::optional<std::string> requestMethod_;
  std::optional<std::string> requestBody_;
  std::shared_ptr<const HeaderCollection> requestHeaders_;
  std::shared_ptr<const NameValueCollection> queryString_;
  std::shared_ptr<HttpListenerRequest> request_;
  std::shared_ptr<HttpListenerResponse> response_;
  std::optional<std::string> clientIP_;
};

inline bool operator==(const TarvoRequestEventArgs& a, const TarvoRequestEventArgs& b) {
  return a.Equals(&b);
}

// Two held records: both absent, or equal records.
inline bool RecordEquals(const std::shared_ptr<const TarvoRequestEventArgs>& a,
                         const std::shared_ptr<const TarvoRequestEventArgs>& b) {
  return a ? a->Equals(b.get()) : !b;
}

inline std::ostream& operator<<(std::ostream& out, const TarvoRequestEventArgs& record) {
  return out << record.ToString();
}

}  // namespace ft

template <>
struct std::hash<ft::TarvoRequestEventArgs> {
  std::size_t operator()(const ft::TarvoRequestEventArgs& record) const {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(record.GetHashCode()));
  }
};
