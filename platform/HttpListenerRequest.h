#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/HeaderCollection.h"
#include "platform/Task.h"
#include "platform/Uri.h"

namespace ft {

// A request that the listener has read the head of.
class HttpListenerRequest {
 public:
  struct Impl;
  explicit HttpListenerRequest(std::shared_ptr<Impl> impl);

  // The URL as the client named it: scheme, Host header, path and query.
  const std::shared_ptr<const Uri>& Url() const;
  // The peer's IP address as text, without the port (an IPv4 peer in dotted form).
  const std::string& RemoteIp() const;
  // An RFC 6455 opening handshake.
  bool IsWebSocketRequest() const;
  const std::string& HttpMethod() const;
  const std::shared_ptr<const HeaderCollection>& Headers() const;
  // Decoded query parameters.
  const std::shared_ptr<const NameValueCollection>& QueryString() const;
  // The charset that the Content-Type declares, if any.
  std::optional<std::string> ContentCharset() const;

  // Reads the whole body (empty when there is none). Fails with HttpListenerException.
  Task<std::vector<std::uint8_t>> ReadBodyAsync();
  // Closes the body stream; unread body bytes are discarded.
  void CloseBody();

  std::string ToString() const;  // a fixed text naming the type

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ft
