#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ft {

// The number conventions that sizes, percentages and the offered size are written and read
// with: the decimal separator and the two signs (UTF-8 texts). Digits are always ASCII and
// numbers are never grouped.
class NumberCulture {
 public:
  NumberCulture(std::string decimalSeparator, std::string minusSign, std::string plusSign = "+");

  // The user's environment locale (LC_ALL, else LC_NUMERIC, else LANG), read once and kept
  // for the life of the process; the invariant culture when none is set, for "C" and
  // "POSIX", and for a locale that ICU does not know. Safe to call from any thread.
  static const NumberCulture& Current();

  // "." and "-" and "+".
  static const NumberCulture& Invariant();

  // The symbols ICU holds for a locale id such as "de_DE" or "fr_FR.UTF-8"; the invariant
  // culture for an empty, "C" or "POSIX" id or one that ICU cannot open. Needs no locale
  // installed on the system.
  static NumberCulture FromLocale(std::string_view localeId);

  // What Current() is made from, read from the environment at this call.
  static NumberCulture FromEnvironment();

  const std::string& DecimalSeparator() const noexcept { return decimalSeparator_; }
  const std::string& MinusSign() const noexcept { return minusSign_; }
  const std::string& PlusSign() const noexcept { return plusSign_; }

  friend bool operator==(const NumberCulture&, const NumberCulture&) = default;

 private:
  std::string decimalSeparator_;
  std::string minusSign_;
  std::string plusSign_;
};

// `value` with the pattern "0.##": at least one digit before the separator, at most two
// after it with trailing zeros (and a bare separator) dropped, no grouping. The value is
// first taken to 15 significant digits and that decimal form is rounded to two decimals, a
// half away from zero, so 1.125 gives "1.13" and 9.995 gives "10". A negative value that
// rounds to zero keeps its sign ("-0").
std::string FormatUpToTwoDecimals(double value,
                                  const NumberCulture& culture = NumberCulture::Current());

// A whole number with the pattern "F4": 50 gives "50.0000", -3 gives "-3.0000".
std::string FormatF4(std::int64_t whole, const NumberCulture& culture = NumberCulture::Current());

// A signed 64-bit decimal integer: optional white space (U+0009 to U+000D, U+0020) before
// and after, one optional leading sign of the culture, then ASCII digits and nothing else.
// None for any other text and for a value out of range.
std::optional<std::int64_t> ParseInt64(std::string_view text,
                                       const NumberCulture& culture = NumberCulture::Current());

}  // namespace ft
