/*
 * Reads a locale's decimal separator and signs from ICU, and writes and parses numbers with them.
 * The first environment variable that is not empty gives a locale name, which is stripped of its
 * suffix and looked up; a failure on the way leads to the invariant symbols. The formatting
 * functions and the parser take the resulting culture as an argument and keep no state of their
 * own. The shared state is two function-local statics, each built at its first use and constant
 * afterwards, so a later change of the environment does not reach the kept culture.
 */
#include "format/NumberCulture.h"

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace ft {
namespace {

// One missing symbol rejects the whole set: the result is either entirely ICU's or entirely
// invariant, never a mixture of both.
NumberCulture SymbolsOf(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) {
    return NumberCulture::Invariant();
  }
  std::string decimalSeparator;
  std::string minusSign;
  std::string plusSign;
  symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol)
      .toUTF8String(decimalSeparator);
  symbols.getSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol).toUTF8String(minusSign);
  symbols.getSymbol(icu::DecimalFormatSymbols::kPlusSignSymbol).toUTF8String(plusSign);
  if (decimalSeparator.empty() || minusSign.empty() || plusSign.empty()) {
    return NumberCulture::Invariant();
  }
  return NumberCulture(std::move(decimalSeparator), std::move(minusSign), std::move(plusSign));
}

// An empty variable counts as unset, so an empty LC_ALL lets LC_NUMERIC decide. The pointer
// belongs to the environment and is meant to be used at once; FromLocale copies the text.
const char* NonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where a culture's minus sign is one of these dashes, a hyphen-minus is read as a minus
// sign as well, since that is what other programs and keyboards write.
bool AcceptsHyphenAsMinus(std::string_view minusSign) {
  // The whole sign must equal a dash: one with an extra direction mark does not match. The plain
  // hyphen-minus is not listed because ParseInt64 then matches it as the culture's own sign.
  static constexpr std::array<std::string_view, 7> kDashes{"\u2012", "\u207B", "\u208B", "\u2212",
                                                           "\u2796", "\uFE63", "\uFF0D"};
  for (std::string_view dash : kDashes) {
    if (minusSign == dash) {
      return true;
    }
  }
  return false;
}

std::string Digits(std::uint64_t magnitude) {
  std::array<char, 24> buffer;
  // The largest 64-bit value has 20 digits, so 24 characters always suffice and the error can be
  // ignored.
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude);
  (void)error;
  return std::string(buffer.data(), end);
}

}  // namespace

NumberCulture::NumberCulture(std::string decimalSeparator, std::string minusSign,
                             std::string plusSign)
    : decimalSeparator_(std::move(decimalSeparator)),
      minusSign_(std::move(minusSign)),
      plusSign_(std::move(plusSign)) {}

const NumberCulture& NumberCulture::Current() {
  static const NumberCulture current = FromEnvironment();
  return current;
}

const NumberCulture& NumberCulture::Invariant() {
  static const NumberCulture invariant(".", "-", "+");
  return invariant;
}

NumberCulture NumberCulture::FromLocale(std::string_view localeId) {
  // A POSIX locale name may carry a code set ("de_DE.UTF-8") or a modifier ("de_DE@euro");
  // neither changes the number symbols.
  const std::string name(localeId.substr(0, localeId.find_first_of(".@")));
  // Tested after the cut, so "C.UTF-8" is invariant too.
  if (name.empty() || name == "C" || name == "POSIX") {
    return Invariant();
  }
  const icu::Locale locale(name.c_str());
  if (locale.isBogus()) {
    return Invariant();
  }
  return SymbolsOf(locale);
}

NumberCulture NumberCulture::FromEnvironment() {
  // The first variable with a value ends the search even if it yields the invariant culture:
  // LC_ALL=C wins over LANG=de_DE.
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    if (const char* value = NonEmptyVariable(variable)) {
      return FromLocale(value);
    }
  }
  return Invariant();
}

// Rounds on decimal digits instead of on the binary value. For 9.995 the digits are 9995 and zeros
// with `point` 1, so three are kept; the next is 5, the carry turns 999 into 000, a 1 goes in
// front and `point` becomes 2, which gives "10".
std::string FormatUpToTwoDecimals(double value, const NumberCulture& culture) {
  const bool negative = std::signbit(value);
  std::string text = negative ? culture.MinusSign() : std::string();
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return text + "\u221E";
  }

  // Fifteen significant digits, correctly rounded from the binary value: "d.ddd...de±x".
  // to_chars, unlike printf, never uses the C locale's decimal point.
  std::array<char, 32> buffer;
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                     std::chars_format::scientific, 14);
  const std::string_view scientific(buffer.data(),
                                    static_cast<std::size_t>(written.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string digits;
  digits.reserve(16);
  for (char c : scientific.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  // from_chars accepts no leading plus; left in place, it would make the parse fail and the
  // exponent stay 0.
  if (exponentText.starts_with('+')) {
    exponentText.remove_prefix(1);
  }
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // The number is 0.<digits> times ten to the power of `point`.
  int point = exponent + 1;
  // Digits down to the second decimal. Zero for 0.005, whose first digit 5 still rounds up to
  // "0.01"; negative for 0.0001, which is too small to round up.
  const int kept = point + 2;
  if (kept < static_cast<int>(digits.size())) {
    const bool roundUp = kept >= 0 && digits[static_cast<std::size_t>(kept)] >= '5';
    digits.resize(static_cast<std::size_t>(std::max(kept, 0)));
    if (roundUp) {
      int i = static_cast<int>(digits.size()) - 1;
      for (; i >= 0 && digits[static_cast<std::size_t>(i)] == '9'; --i) {
        digits[static_cast<std::size_t>(i)] = '0';
      }
      if (i >= 0) {
        ++digits[static_cast<std::size_t>(i)];
      } else {
        // Every kept digit was a nine, or none was kept. The new leading 1 makes the number one
        // digit longer, so `point` must move with it.
        digits.insert(digits.begin(), '1');
        ++point;
      }
    }
  }

  if (point <= 0) {
    text.push_back('0');
  } else {
    const auto whole = static_cast<std::size_t>(point);
    text.append(digits, 0, std::min(whole, digits.size()));
    // Values from 1e15 up can have more whole digits than the fifteen held; 1e20 gets six zeros
    // appended.
    if (whole > digits.size()) {
      text.append(whole - digits.size(), '0');
    }
  }
  std::string fraction;
  if (point < 0) {
    fraction.append(static_cast<std::size_t>(-point), '0');
  }
  if (static_cast<std::size_t>(std::max(point, 0)) < digits.size()) {
    fraction.append(digits, static_cast<std::size_t>(std::max(point, 0)), std::string::npos);
  }
  // Leading zeros alone can exceed two places: 0.0001 gives "000" here, which is cut to two and
  // then trimmed away entirely.
  fraction.resize(std::min<std::size_t>(fraction.size(), 2));
  while (!fraction.empty() && fraction.back() == '0') {
    fraction.pop_back();
  }
  if (!fraction.empty()) {
    text += culture.DecimalSeparator();
    text += fraction;
  }
  return text;
}

std::string FormatF4(std::int64_t whole, const NumberCulture& culture) {
  std::string text;
  if (whole < 0) {
    text = culture.MinusSign();
  }
  // Negating in unsigned arithmetic keeps the smallest value whole.
  const std::uint64_t magnitude =
      whole < 0 ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
  text += Digits(magnitude);
  text += culture.DecimalSeparator();
  text += "0000";
  return text;
}

// Takes white space, sign, digits and white space in that order from the front; `rest` is what is
// still unread and must be empty at the end.
std::optional<std::int64_t> ParseInt64(std::string_view text, const NumberCulture& culture) {
  std::size_t i = 0;
  while (i < text.size() && IsAsciiWhiteSpace(text[i])) {
    ++i;
  }
  std::string_view rest = text.substr(i);
  bool negative = false;
  const std::string& plus = culture.PlusSign();
  const std::string& minus = culture.MinusSign();
  // At most one sign is taken, because the branches exclude each other; a second one then fails as
  // a non-digit.
  if (!rest.empty() && rest.front() == '-' && AcceptsHyphenAsMinus(minus)) {
    negative = true;
    rest.remove_prefix(1);
  } else if (!plus.empty() && rest.starts_with(plus)) {
    rest.remove_prefix(plus.size());
  } else if (!minus.empty() && rest.starts_with(minus)) {
    negative = true;
    rest.remove_prefix(minus.size());
  }

  // The negative side reaches one further, to 2^63, so that the smallest 64-bit value can be read.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  std::size_t digitCount = 0;
  for (; digitCount < rest.size() && rest[digitCount] >= '0' && rest[digitCount] <= '9';
       ++digitCount) {
    const auto digit = static_cast<std::uint64_t>(rest[digitCount] - '0');
    // Tested before multiplying, so `magnitude` never passes `limit`. With the positive limit
    // 9223372036854775807 and 922337203685477580 read so far, a next digit 7 is accepted, but 8
    // lowers the quotient to 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  // Refuses empty text, white space alone and a sign without digits.
  if (digitCount == 0) {
    return std::nullopt;
  }
  rest.remove_prefix(digitCount);
  while (!rest.empty() && IsAsciiWhiteSpace(rest.front())) {
    rest.remove_prefix(1);
  }
  // Anything after the closing white space refuses the whole text, as in "12 3".
  if (!rest.empty()) {
    return std::nullopt;
  }
  if (negative) {
    // Two's complement negation in unsigned arithmetic, so that 2^63 becomes the minimum.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace ft
