#pragma once

// A small HTTP/1.1 listener with WebSocket upgrade (Boost.Beast underneath), shaped after
// what the channel server expects of a listener: URL prefixes, a start, and a wait for the
// next request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/HeaderCollection.h"
#include "platform/HttpListenerContext.h"
#include "platform/HttpListenerException.h"
#include "platform/HttpListenerRequest.h"
#include "platform/HttpListenerResponse.h"
#include "platform/Task.h"
#include "platform/Uri.h"
#include "platform/WebSocket.h"

namespace ft {

class HttpListener {
 public:
  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // "http://" host ":" port path, the path ending in "/"; host "*" or "+" means every
  // interface (IPv4 and IPv6). Port 0 binds a free port (see LocalPorts). Fails with
  // HttpListenerException for a malformed prefix and for "https".
  void AddPrefix(const std::string& prefix);

  // Binds and listens on every registered prefix. Fails with HttpListenerException when
  // a port cannot be bound.
  void Start();
  bool IsListening() const;

  // The next request whose head has been read, routed to the longest matching prefix
  // (one that matches none is answered 404 here and never delivered). Malformed requests
  // are answered 400 and closed here; a peer that sends nothing or dribbles is dropped
  // after 30 s. Fails with HttpListenerException when the listener stops delivering.
  Task<std::shared_ptr<HttpListenerContext>> GetContextAsync();

  // The ports actually bound, in the order of the prefixes (for prefixes with port 0).
  std::vector<std::uint16_t> LocalPorts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ft
