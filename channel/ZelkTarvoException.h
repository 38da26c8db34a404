#pragma once

#include <exception>
#include <string>

#include "format/ZelkwareException.h"

namespace ft {

// Failure of a channel operation: one of the fixed messages of TarvoMessages as what(),
// and the failure caught at that point as InnerException(). The cause's own message is
// never folded into what().
class ZelkTarvoException : public ZelkwareException {
 public:
  ZelkTarvoException(std::string message, std::exception_ptr cause);
};

}  // namespace ft
