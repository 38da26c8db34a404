#include "channel/BackMessageType.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace ft {

namespace {

// A value outside the enumeration only comes from a cast; its text is kept once so that
// the returned view never dangles. Elements of an unordered_map keep their address.
std::string_view NumberText(std::int32_t value) {
  static std::mutex mutex;
  static std::unordered_map<std::int32_t, std::string>* texts =
      new std::unordered_map<std::int32_t, std::string>();
  std::lock_guard lock(mutex);
  auto [it, inserted] = texts->try_emplace(value);
  if (inserted) it->second = std::to_string(value);
  return it->second;
}

}  // namespace

std::string_view ToString(BackMessageType type) {
  switch (type) {
    case BackMessageType::Text:
      return "Text";
    case BackMessageType::Binary:
      return "Binary";
    case BackMessageType::Error:
      return "Error";
  }
  return NumberText(static_cast<std::int32_t>(type));
}

std::ostream& operator<<(std::ostream& out, BackMessageType type) { return out << ToString(type); }

}  // namespace ft
