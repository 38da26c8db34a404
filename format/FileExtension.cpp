#include "format/FileExtension.h"

#include <array>
#include <string_view>

namespace ft {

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
  std::string text = FormatUpToTwoDecimals(value, culture);
  text.push_back(' ');
  text.append(kUnits[unit]);
  return text;
}

}  // namespace ft
