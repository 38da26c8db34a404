#pragma once

// The pieces from which the event records build their hash, printed form and equality, so
// that the three records agree on them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "channel/BackMessageType.h"
#include "channel/ExceptionText.h"
#include "platform/Uri.h"

namespace ft::detail {

// Folds a library hash to the records' 32 bits, keeping the high half's entropy.
inline std::int32_t FoldHash(std::size_t hash) {
  auto wide = static_cast<std::uint64_t>(hash);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide ^ (wide >> 32)));
}

inline std::int32_t HashOf(std::type_index type) {
  return FoldHash(std::hash<std::type_index>{}(type));
}
inline std::int32_t HashOf(BackMessageType type) { return static_cast<std::int32_t>(type); }
inline std::int32_t HashOf(bool flag) { return flag ? 1 : 0; }

inline std::int32_t HashOf(const std::optional<std::string>& text) {
  return text ? FoldHash(std::hash<std::string_view>{}(*text)) : 0;
}

inline std::int32_t HashOf(const std::shared_ptr<const Uri>& uri) {
  return uri ? FoldHash(uri->Hash()) : 0;
}

// Members compared by identity hash by the address of the object they refer to.
template <class T>
std::int32_t IdentityHashOf(const std::shared_ptr<T>& object) {
  return object ? FoldHash(std::hash<const void*>{}(object.get())) : 0;
}

// h = h * -1521134295 + member, wrapping in 32 bits. Unsigned arithmetic wraps by
// definition and has the same bit pattern as the signed result.
class RecordHasher {
 public:
  explicit RecordHasher(std::type_index contract)
      : hash_(static_cast<std::uint32_t>(HashOf(contract))) {}

  void Add(std::int32_t memberHash) {
    hash_ = hash_ * kMultiplier + static_cast<std::uint32_t>(memberHash);
  }

  std::int32_t Value() const { return static_cast<std::int32_t>(hash_); }

  static constexpr std::uint32_t kMultiplier = 0xA5555529u;  // -1521134295

 private:
  std::uint32_t hash_;
};

inline bool SameUri(const std::shared_ptr<const Uri>& a, const std::shared_ptr<const Uri>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

template <class T>
bool SameObject(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a.get() == b.get();
}

// Printed values: an absent member adds nothing, so the next label follows its own.
inline void AppendValue(std::string& builder, const std::optional<std::string>& text) {
  if (text) builder += *text;
}

inline void AppendValue(std::string& builder, const std::shared_ptr<const Uri>& uri) {
  if (uri) builder += uri->ToString();
}

inline void AppendValue(std::string& builder, BackMessageType type) { builder += ToString(type); }

inline void AppendValue(std::string& builder, bool flag) { builder += flag ? "True" : "False"; }

inline void AppendValue(std::string& builder, const std::shared_ptr<const std::exception>& error) {
  if (error) builder += ExceptionText(*error);
}

// A byte array prints as its type alone, never as its bytes.
inline void AppendByteArray(std::string& builder,
                            const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
  if (bytes) builder += "Byte[]";
}

// Sockets, collections, requests and responses print as their own text form.
template <class T>
void AppendObject(std::string& builder, const std::shared_ptr<T>& object) {
  if (object) builder += object->ToString();
}

}  // namespace ft::detail
