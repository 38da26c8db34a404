#include "format/FileExtension.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace ft {

namespace {

// What FormatUpToTwoDecimals gives for size / 1024^unit, by integer arithmetic (a progress
// line per frame makes two of these). Below 1024 TB the quotient is exact in binary, and
// for units up to GB its fraction steps by at least 2^-30: none lies close enough below a
// half of the last kept decimal for the 15-digit rounding to carry, so rounding the exact
// value at two decimals, a half up, gives the same digits.
std::string HundredthsText(std::uint64_t size, std::size_t unit, const NumberCulture& culture) {
  const unsigned shift = static_cast<unsigned>(10 * unit);
  // size < 2^40 here, so 200 * size fits.
  const std::uint64_t hundredths = (size * 200 + (std::uint64_t{1} << shift)) >> (shift + 1);
  std::array<char, 24> digits;
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), hundredths / 100).ptr;
  std::string text(digits.data(), end);
  const auto fraction = static_cast<unsigned>(hundredths % 100);
  if (fraction != 0) {
    text += culture.DecimalSeparator();
    text.push_back(static_cast<char>('0' + fraction / 10));
    if (fraction % 10 != 0) text.push_back(static_cast<char>('0' + fraction % 10));
  }
  return text;
}

}  // namespace

std::string FileExtension::FileSize(std::int64_t size) {
  return FileSize(size, NumberCulture::Current());
}

std::string FileExtension::FileSize(std::int64_t size, const NumberCulture& culture) {
  static constexpr std::array<std::string_view, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  // Exactly 1/1024, so every step divides without rounding error.
  constexpr double kStep = 0.0009765625;
  constexpr double kThreshold = 1024.0;

  auto value = static_cast<double>(size);
  std::size_t unit = 0;
  while (value >= kThreshold && unit < kUnits.size() - 1) {
    value *= kStep;
    ++unit;
  }
  std::string text = unit <= 3 && size >= 0
                         ? HundredthsText(static_cast<std::uint64_t>(size), unit, culture)
                         : FormatUpToTwoDecimals(value, culture);
  text.push_back(' ');
  text.append(kUnits[unit]);
  return text;
}

}  // namespace ft
