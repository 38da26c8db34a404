#pragma once

#include <stdexcept>

namespace ft {

// A prefix that cannot be registered, a listener that cannot start, a failed wait.
class HttpListenerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ft
