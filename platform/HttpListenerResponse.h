#pragma once

#include <memory>
#include <string>

#include "platform/Task.h"

namespace ft {

// The answer to a listener's request.
class HttpListenerResponse {
 public:
  struct Impl;
  explicit HttpListenerResponse(std::shared_ptr<Impl> impl);

  void SetStatusCode(int status);
  void AddHeader(std::string name, std::string value);
  // Writes the response with this body and ends the connection.
  Task<void> CloseAsync(std::string body = {});
  // Ends the connection without an answer.
  void Abort();

  std::string ToString() const;  // a fixed text naming the type

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ft
