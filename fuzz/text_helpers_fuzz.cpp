// The UTF-8 helpers always give well-formed text and leave well-formed text alone; the
// integer parse agrees with a plain reading of the same digits.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "format/NumberCulture.h"
#include "format/Utf8.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The integer the text holds by a straightforward reading, or none.
std::optional<std::int64_t> ReferenceParse(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = ft::DecodeUtf8Lenient(std::span(data, size));
  Check(ft::IsValidUtf8(decoded));
  Check(ft::ToValidUtf8(text) == decoded);
  Check(ft::ToValidUtf8(decoded) == decoded);
  Check(ft::IsValidUtf8(text) == (decoded == text));

  const std::string trimmed = ft::TrimWhiteSpace(text);
  Check(text.find(trimmed) != std::string_view::npos);
  Check(ft::TrimWhiteSpace(trimmed) == trimmed);
  Check(ft::IsNullOrWhiteSpace(std::string(text)) == (trimmed.empty()));

  Check(ft::ParseInt64(text, ft::NumberCulture::Invariant()) == ReferenceParse(text));
  return 0;
}
