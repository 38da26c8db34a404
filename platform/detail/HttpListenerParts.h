#pragma once

// For the listener's sources only: the state behind the request, response and context
// objects that the listener hands out.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpListenerContext.h"
#include "platform/HttpListenerRequest.h"
#include "platform/HttpListenerResponse.h"
#include "platform/detail/HttpConnection.h"

namespace ft {

struct HttpListenerRequest::Impl {
  std::shared_ptr<const Uri> url;
  std::string remoteIp;
  bool isWebSocket = false;
  std::string method;
  std::shared_ptr<const HeaderCollection> headers;
  std::shared_ptr<const NameValueCollection> query;
  std::optional<std::string> charset;
  std::shared_ptr<HttpConnection> connection;
};

struct HttpListenerResponse::Impl {
  std::mutex mutex;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned version = 11;
  std::shared_ptr<HttpConnection> connection;
};

struct HttpListenerContext::Impl {
  std::shared_ptr<HttpListenerRequest> request;
  std::shared_ptr<HttpListenerResponse> response;
  std::shared_ptr<HttpConnection> connection;
};

}  // namespace ft
