#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "channel/TarvoRequestEventArgs.h"

namespace ft {

// The one concrete request record; the library's own, its name shows only in ToString.
class TarvoRequestEventArgsImpl final : public TarvoRequestEventArgs {
 public:
  // Every member, in declaration order; the server knows them all when it makes one.
  TarvoRequestEventArgsImpl(std::shared_ptr<const Uri> requestURL,
                            std::optional<std::string> requestMethod,
                            std::optional<std::string> requestBody,
                            std::shared_ptr<const HeaderCollection> requestHeaders,
                            std::shared_ptr<const NameValueCollection> queryString,
                            std::shared_ptr<HttpListenerRequest> request,
                            std::shared_ptr<HttpListenerResponse> response,
                            std::optional<std::string> clientIP);

  using TarvoRequestEventArgs::Equals;

  std::string ToString() const override;
  bool Equals(const EventArgs* other) const override;
  std::int32_t GetHashCode() const override;
  std::type_index EqualityContract() const override;
  bool PrintMembers(std::string& builder) const override;
  bool Equals(const TarvoRequestEventArgs* other) const override;
  virtual bool Equals(const TarvoRequestEventArgsImpl* other) const;
};

}  // namespace ft
