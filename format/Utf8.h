#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ft {

// Text helpers on UTF-8 std::string. Every function may be called from any thread.

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsValidUtf8(std::string_view text) noexcept;

// Received bytes as text: well-formed input unchanged, every ill-formed or incomplete
// sequence replaced by one U+FFFD per maximal subpart. A leading byte-order mark stays as
// U+FEFF. Never fails.
std::string DecodeUtf8Lenient(std::span<const std::uint8_t> bytes);

// Text to send: `text` unchanged when it is well-formed UTF-8 (checked first, copied only
// then), else with its ill-formed sequences replaced as DecodeUtf8Lenient does.
std::string ToValidUtf8(std::string_view text);

// The Unicode White_Space property: blank, tab, line ends, U+0085, U+00A0, U+3000 ...
bool IsWhiteSpace(char32_t codePoint) noexcept;

// `text` without its leading and trailing White_Space code points. Ill-formed bytes count
// as text, not as white space.
std::string TrimWhiteSpace(std::string_view text);

// True for an absent text and for one made only of White_Space code points (or empty).
bool IsNullOrWhiteSpace(const std::optional<std::string>& text);

}  // namespace ft
