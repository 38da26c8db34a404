#include <exception>
#include <stdexcept>

#include "channel/TarvoServerEventArgs.h"

namespace ft {

// Placeholders so that everything links until the connection operations are written.
Task<void> TarvoServerEventArgs::ReplyMessage(std::optional<std::string>) const {
  return Task<void>::FromException(std::make_exception_ptr(std::logic_error("not built yet")));
}

Task<void> TarvoServerEventArgs::Close() const {
  return Task<void>::FromException(std::make_exception_ptr(std::logic_error("not built yet")));
}

}  // namespace ft
