/*
 * Checks how byte counts and doubles are turned into text, comparing results with exact strings.
 * Three tests call FileSize with the Invariant culture, with a decimal comma and a U+2212 minus,
 * and with no culture at all; the last goes straight to FormatUpToTwoDecimals. Where a table of
 * named rows is used, a failing row prints its name and the rows after it still run.
 */
#include "format/FileExtension.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "format/NumberCulture.h"

namespace ft {
namespace {

TEST(FileSize, WritesUnitsStepping1024) {
  struct Case {
    const char* name;
    std::int64_t bytes;
    const char* text;
  };
  // The unit is settled before rounding: 1048575 is below 1048576, so it stays in KB, and 1023.999
  // then rounds to 1024 KB instead of becoming 1 MB. TB is the last unit, so 1125899906842624
  // bytes give 1024 TB. Negative counts stay in bytes, and the smallest is cut to fifteen
  // significant digits and padded with zeros.
  const Case cases[] = {
      {"zero", 0, "0 B"},
      {"one", 1, "1 B"},
      {"just below a unit", 1023, "1023 B"},
      {"one unit", 1024, "1 KB"},
      {"rounds down to a whole unit", 1025, "1 KB"},
      {"half rounds up in magnitude", 1152, "1.13 KB"},
      {"two decimals", 1500, "1.46 KB"},
      {"trailing zero dropped", 1536, "1.5 KB"},
      {"ten thousand", 10000, "9.77 KB"},
      {"last value below 1024 KB after rounding", 1048570, "1023.99 KB"},
      {"first value that rounds to 1024 KB", 1048571, "1024 KB"},
      {"unit chosen before rounding", 1048575, "1024 KB"},
      {"one MB", 1048576, "1 MB"},
      {"one and a half MB", 1572864, "1.5 MB"},
      {"MB with decimals", 123456789, "117.74 MB"},
      {"one GB", 1073741824, "1 GB"},
      {"one TB", 1099511627776, "1 TB"},
      {"just below a fifth step", 1125899906842623, "1024 TB"},
      {"no fifth step", 1125899906842624, "1024 TB"},
      {"largest count", std::numeric_limits<std::int64_t>::max(), "8388608 TB"},
      {"minus one", -1, "-1 B"},
      {"negative counts are never scaled", -2048, "-2048 B"},
      {"smallest count keeps fifteen digits", std::numeric_limits<std::int64_t>::min(),
       "-9223372036854780000 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExtension::FileSize(c.bytes, NumberCulture::Invariant()), c.text) << c.name;
  }
}

TEST(FileSize, UsesTheCulturesSeparatorAndMinusSign) {
  const NumberCulture comma(",", "\u2212");
  struct Case {
    const char* name;
    std::int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {"decimal comma", 1536, "1,5 KB"},
      {"two decimals", 123456789, "117,74 MB"},
      {"whole number has no separator", 1024, "1 KB"},
      {"culture's minus sign", -2048, "\u22122048 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExtension::FileSize(c.bytes, comma), c.text) << c.name;
  }
}

TEST(FileSize, DefaultsToTheCurrentCulture) {
  // 1536 gives a text with a decimal separator, so a wrong culture can show. The text itself
  // depends on the machine's locale.
  EXPECT_EQ(FileExtension::FileSize(1536), FileExtension::FileSize(1536, NumberCulture::Current()));
}

TEST(FormatUpToTwoDecimals, RoundsTheFifteenDigitFormHalfAwayFromZero) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  // Rounding takes two steps, first to fifteen significant digits, then to two decimals. The
  // double 2.675 lies slightly below that value, but its fifteen digits read 2.67500000000000, so
  // it becomes 2.68 and not 2.67.
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"half", 0.5, "0.5"},
      {"leading zero kept", 0.25, "0.25"},
      {"exact half at the third decimal", 1.125, "1.13"},
      {"binary value just below a half", 2.675, "2.68"},
      {"another one below a half", 1.005, "1.01"},
      {"carry into a new digit", 9.995, "10"},
      {"carry through nines", 99.999, "100"},
      {"below half of the last decimal", 0.004, "0"},
      {"half of the last decimal", 0.005, "0.01"},
      {"sum with binary error", 0.1 + 0.2, "0.3"},
      {"tiny", 1e-300, "0"},
      {"large, padded with zeros", 1e20, "100000000000000000000"},
      {"sixteen digits cut to fifteen", 1234567890123456.0, "1234567890123460"},
      {"negative", -1.5, "-1.5"},
      {"negative half rounds away from zero", -1.125, "-1.13"},
      {"negative that rounds to zero keeps its sign", -0.001, "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUpToTwoDecimals(c.value, NumberCulture::Invariant()), c.text) << c.name;
  }
}

}  // namespace
}  // namespace ft
