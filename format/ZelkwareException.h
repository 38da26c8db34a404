#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ft {

// Common base of the library's exceptions. The cause, when there is one, is the failure
// that made the operation fail, kept as it was caught.
class ZelkwareException : public std::runtime_error {
 public:
  explicit ZelkwareException(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  const std::exception_ptr& InnerException() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace ft
