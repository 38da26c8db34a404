/*
 * Passes a channel failure's message and cause separately to the base exception.
 */
#include "channel/ZelkTarvoException.h"

#include <utility>

namespace ft {

ZelkTarvoException::ZelkTarvoException(std::string message, std::exception_ptr cause)
    : ZelkwareException(message, std::move(cause)) {}

}  // namespace ft
