#pragma once

#include <string>

#include "format/ZelkwareException.h"

namespace ft {

// Failure of a header/content record operation: an odd-length header/content list or a
// repeated header. Carries its message only.
class ZelkDictionaryException : public ZelkwareException {
 public:
  explicit ZelkDictionaryException(const std::string& message) : ZelkwareException(message) {}
};

}  // namespace ft
