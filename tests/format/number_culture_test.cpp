/*
 * Pins down how integers are written and read under a NumberCulture, and how a culture is picked
 * from a locale name or the environment. The formatting and parsing tests use Invariant or
 * cultures built by hand, so the machine's locale plays no part in them. Tests that change LC_ALL,
 * LC_NUMERIC or LANG hold a LocaleEnvironment, which clears all three, lets the test set its own
 * and restores the old state when it leaves scope.
 */
#include "format/NumberCulture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ft {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FormatF4, WritesFourZeroDecimals) {
  const NumberCulture comma(",", "\u2212");
  struct Case {
    const char* name;
    std::int64_t whole;
    const NumberCulture& culture;
    const char* text;
  };
  // The whole number must come out digit for digit. A double cannot hold 9223372036854775807 and
  // would turn it into 9223372036854775808, so a detour through floating point fails the largest
  // row.
  const Case cases[] = {
      {"zero", 0, NumberCulture::Invariant(), "0.0000"},
      {"half way", 50, NumberCulture::Invariant(), "50.0000"},
      {"above a hundred", 150, NumberCulture::Invariant(), "150.0000"},
      {"negative", -3, NumberCulture::Invariant(), "-3.0000"},
      {"largest", kMax, NumberCulture::Invariant(), "9223372036854775807.0000"},
      {"smallest", kMin, NumberCulture::Invariant(), "-9223372036854775808.0000"},
      {"culture's separator", 99, comma, "99,0000"},
      {"culture's minus sign", -7, comma, "\u22127,0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatF4(c.whole, c.culture), c.text) << c.name;
  }
}

TEST(ParseInt64, ReadsIntegersWithBlanksAndOneSign) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL row keeps its length of 3; a plain char pointer would end at
    // 12, which is a valid number.
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Bad input yields nullopt and not a partial number: 12ab is not 12. The range is not symmetric:
  // 9223372036854775808 fits only with a minus, so collecting the digits as a positive int64_t and
  // negating at the end would overflow on kMin. The blanks accepted are the six ASCII ones, and
  // none may stand between sign and digits.
  const Case cases[] = {
      {"plain", "2048", 2048},
      {"zero", "0", 0},
      {"leading zeros", "000123", 123},
      {"plus sign", "+5", 5},
      {"minus zero", "-0", 0},
      {"negative", "-42", -42},
      {"blanks around", " 12 ", 12},
      {"all six blanks", "\t\n\v\f\r 7 \r\f\v\n\t", 7},
      {"blank before the sign", "  -9", -9},
      {"largest", "9223372036854775807", kMax},
      {"smallest", "-9223372036854775808", kMin},
      {"many leading zeros", "00000000000000000000000000001", 1},
      {"empty", "", std::nullopt},
      {"blanks only", "   ", std::nullopt},
      {"sign only", "-", std::nullopt},
      {"blank after the sign", "- 5", std::nullopt},
      {"two signs", "--5", std::nullopt},
      {"plus and minus", "+-5", std::nullopt},
      {"trailing sign", "5-", std::nullopt},
      {"group separator", "1,000", std::nullopt},
      {"decimal point", "1.0", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"blank inside", "1 2", std::nullopt},
      {"letters after", "12ab", std::nullopt},
      {"non-breaking space", "\u00A012", std::nullopt},
      {"ideographic space", "12\u3000", std::nullopt},
      {"full-width digits", "\uFF11\uFF12", std::nullopt},
      {"NUL after", std::string("12\0", 3), std::nullopt},
      {"one above the largest", "9223372036854775808", std::nullopt},
      {"one below the smallest", "-9223372036854775809", std::nullopt},
      {"far too large", "99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt64(c.text, NumberCulture::Invariant()), c.value) << c.name;
  }
}

TEST(ParseInt64, ReadsTheCulturesSigns) {
  const NumberCulture dash(",", "\u2212");
  const NumberCulture words(".", "neg", "pos");
  struct Case {
    const char* name;
    const NumberCulture& culture;
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Whether a hyphen counts depends on the culture's own minus sign: beside U+2212 it is read as
  // well, but where the minus is the word neg, -5 gives nullopt.
  const Case cases[] = {
      {"culture's minus sign", dash, "\u22125", -5},
      {"hyphen where the minus is a dash", dash, "-5", -5},
      {"plus sign", dash, "+5", 5},
      {"smallest with a dash", dash, "\u22129223372036854775808", kMin},
      {"word minus sign", words, "neg5", -5},
      {"word plus sign", words, " pos5 ", 5},
      {"hyphen is no sign here", words, "-5", std::nullopt},
      {"plus is no sign here", words, "+5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt64(c.text, c.culture), c.value) << c.name;
  }
}

TEST(NumberCulture, InvariantUsesPointAndAsciiSigns) {
  const NumberCulture& invariant = NumberCulture::Invariant();
  EXPECT_EQ(invariant.DecimalSeparator(), ".");
  EXPECT_EQ(invariant.MinusSign(), "-");
  EXPECT_EQ(invariant.PlusSign(), "+");
}

TEST(NumberCulture, FromLocaleReadsIcuSymbols) {
  struct Case {
    const char* name;
    const char* locale;
    const char* decimalSeparator;
  };
  const Case cases[] = {
      {"German", "de_DE", ","},
      {"with code set and modifier", "de_DE.UTF-8@euro", ","},
      {"English", "en_US.UTF-8", "."},
      {"C", "C", "."},
      {"C with code set", "C.UTF-8", "."},
      {"POSIX", "POSIX", "."},
      {"empty", "", "."},
      {"unknown", "xx_YY", "."},
  };
  for (const auto& c : cases) {
    const NumberCulture culture = NumberCulture::FromLocale(c.locale);
    EXPECT_EQ(culture.DecimalSeparator(), c.decimalSeparator) << c.name;
    // The signs come from ICU's locale data and can differ between locales, so they only have to
    // be present.
    EXPECT_FALSE(culture.MinusSign().empty()) << c.name;
    EXPECT_FALSE(culture.PlusSign().empty()) << c.name;
  }
  EXPECT_EQ(NumberCulture::FromLocale("C"), NumberCulture::Invariant());
}

// Sets the locale variables for one test and puts back what was there.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copied before unsetenv, which may invalidate the pointer from getenv. nullopt marks a
      // variable that was not set, as distinct from one set to an empty string, so the destructor
      // can restore either state.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~LocaleEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  // Pass only names listed in kNames; the destructor would leave a change to another variable in
  // place for later tests.
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(NumberCulture, FromEnvironmentPrefersLcAllThenLcNumericThenLang) {
  struct Case {
    const char* name;
    const char* lcAll;
    const char* lcNumeric;
    const char* lang;
    const char* decimalSeparator;
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, "."},
      {"LANG only", nullptr, nullptr, "de_DE.UTF-8", ","},
      {"LC_NUMERIC over LANG", nullptr, "en_US.UTF-8", "de_DE.UTF-8", "."},
      {"LC_ALL over both", "de_DE.UTF-8", "en_US.UTF-8", "en_US.UTF-8", ","},
      {"empty LC_ALL is not set", "", "de_DE.UTF-8", nullptr, ","},
      {"C in LC_ALL", "C", "de_DE.UTF-8", nullptr, "."},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so nothing carries over from the row before. A null leaves its
    // variable unset, while an empty string really sets it: with LC_ALL empty, LC_NUMERIC decides
    // and de_DE.UTF-8 gives the comma.
    LocaleEnvironment environment;
    if (c.lcAll) environment.Set("LC_ALL", c.lcAll);
    if (c.lcNumeric) environment.Set("LC_NUMERIC", c.lcNumeric);
    if (c.lang) environment.Set("LANG", c.lang);
    EXPECT_EQ(NumberCulture::FromEnvironment().DecimalSeparator(), c.decimalSeparator) << c.name;
  }
}

TEST(NumberCulture, CurrentIsComputedOnce) {
  const NumberCulture& first = NumberCulture::Current();
  LocaleEnvironment environment;
  // Current already has its value here, from the call above or an earlier one. The new locale has
  // the other separator, so a culture read afresh would differ from the stored one.
  environment.Set("LC_ALL", first.DecimalSeparator() == "," ? "en_US.UTF-8" : "de_DE.UTF-8");
  EXPECT_EQ(&NumberCulture::Current(), &first);
  EXPECT_EQ(NumberCulture::Current(), first);
}

}  // namespace
}  // namespace ft
