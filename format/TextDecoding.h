#pragma once

// Text of a request body, decoded as a text reader with encoding detection would decode it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ft {

// Decodes the bytes to UTF-8. A byte-order mark at the start selects UTF-8, UTF-16 or UTF-32
// (little or big endian) and is removed; otherwise the charset (an IANA or ICU name; an
// unknown one counts as none) decides, and UTF-8 when there is none. Every ill-formed or
// unmappable sequence becomes U+FFFD; decoding never fails.
std::string DecodeText(std::span<const std::uint8_t> bytes, std::optional<std::string> charset);

}  // namespace ft
