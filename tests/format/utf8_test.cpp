/*
 * Checks the UTF-8 helpers: lenient decoding, repair of text, validation, and white space tests
 * and trimming. One table of inputs and repaired outputs drives both the decoding and the repair
 * test, so the two functions must agree on how many U+FFFD a broken sequence yields. The validator
 * is tied to the same table: an input is valid exactly when repair leaves it unchanged. The white
 * space tests work on code points and treat ill-formed bytes as text.
 */
#include "format/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ft {
namespace {

// The three bytes that encode U+FFFD. It must stay above the decode table, whose initializers use
// it: namespace-scope objects in one source file are initialized in order of definition.
const std::string kFffd = "\xEF\xBF\xBD";

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

std::vector<std::uint8_t> BytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The decoded column serves both as the expected output and, by comparison with the input, as the
// sign of whether the input was valid.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string decoded;
};

// Cases with the expected U+FFFD count per maximal subpart.
const DecodeCase kDecodeCases[] = {
    {"empty", "", ""},
    {"ASCII", "hello", "hello"},
    {"multi-byte", "\u00FC\u6587\U0001F600", "\u00FC\u6587\U0001F600"},
    {"byte-order mark kept", "\xEF\xBB\xBFx", "\uFEFFx"},
    {"overlong four-byte lead", "\xF0\x80\x80", Repeat(kFffd, 3)},
    {"encoded surrogate", "\xED\xA0\x80", Repeat(kFffd, 3)},
    {"overlong two-byte", "\xC0\xAF", Repeat(kFffd, 2)},
    {"truncated at the end", "\xE2\x82", kFffd},
    {"truncated, then ASCII",
     "\xE2\x82"
     "A",
     kFffd + "A"},
    {"truncated four-byte at the end", "a\xF0\x9F\x98", "a" + kFffd},
    {"above U+10FFFF", "\xF4\x90\x80\x80", Repeat(kFffd, 4)},
    {"lone continuation bytes", "\x80\xBF", Repeat(kFffd, 2)},
    {"invalid byte", "a\xFFz", "a" + kFffd + "z"},
    {"valid after invalid", "\xC3\xFC\xC3\xBC", kFffd + kFffd + "\u00FC"},
    {"split sequence, two subparts", "\xE2\x82\xE2\x82\xAC", kFffd + "\u20AC"},
};

// A maximal subpart is the longest run that could still begin a valid sequence. E2 82 can, so it
// gives one U+FFFD when the next byte does not fit; in ED A0 80 the A0 may not follow ED, so the
// three bytes give three.
TEST(DecodeUtf8Lenient, ReplacesEachMaximalSubpart) {
  for (const auto& c : kDecodeCases) {
    const std::vector<std::uint8_t> bytes = BytesOf(c.input);
    EXPECT_EQ(DecodeUtf8Lenient(bytes), c.decoded) << c.name;
    // Whatever came in, the result has to pass the validator.
    EXPECT_TRUE(IsValidUtf8(DecodeUtf8Lenient(bytes))) << c.name;
  }
}

TEST(ToValidUtf8, KeepsValidTextAndReplacesIllFormedSequences) {
  for (const auto& c : kDecodeCases) {
    EXPECT_EQ(ToValidUtf8(c.input), c.decoded) << c.name;
    // Repair changes nothing in valid text, so equality of the two columns gives the expected
    // validity without a third column.
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.decoded) << c.name;
  }
  // The explicit length keeps the embedded NUL; without it the string would end after "a".
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(ToValidUtf8(withNul), withNul);
}

// The range of the second byte depends on the lead: E0 needs at least A0, ED at most 9F, F0 at
// least 90 and F4 at most 8F. The rows sit on or next to these limits.
TEST(IsValidUtf8, ChecksTheBoundsOfEachLeadByte) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The two rows with eight ASCII characters place the first other byte just behind a full block
  // of eight, where a scan by whole words would have to change over.
  const Case cases[] = {
      {"smallest two-byte", "\xC2\x80", true},
      {"smallest three-byte", "\xE0\xA0\x80", true},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"smallest four-byte", "\xF0\x90\x80\x80", true},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"invalid byte after eight ASCII", "12345678\xFF", false},
      {"valid after eight ASCII", "12345678\xC3\xBC", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
  }
}

TEST(ToValidUtf8, DoesNotSplitSequencesInLongText) {
  // Long enough to be converted in more than one piece, with sequences across every
  // place where a piece could end.
  const std::string unit = "a\u20AC\xE2\x82\U0001F600\x80";
  const std::string expected = "a\u20AC" + kFffd + "\U0001F600" + kFffd;
  std::string input;
  std::string output;
  // Grows the input to just over 64 MiB.
  while (input.size() < (std::size_t{1} << 26) + 64) {
    input += unit;
    output += expected;
  }
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both huge strings on a failure.
  EXPECT_TRUE(ToValidUtf8(input) == output);
}

TEST(IsWhiteSpace, FollowsTheWhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsWhiteSpace(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero width space and U+FEFF look blank but lack the White_Space property, and U+001F shows
  // that being a control character is not enough.
  for (char32_t c : {U'a', U'0', U'\u200B', U'\uFEFF', U'\u0000', U'\u001F'}) {
    EXPECT_FALSE(IsWhiteSpace(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(TrimWhiteSpace, RemovesWhiteSpaceCodePointsAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // E3 80 is the start of U+3000, yet when cut short it counts as text. It therefore stays, and it
  // shields the blank before it, which is no longer at the end.
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing to trim", "a b", "a b"},
      {"blanks", "  a b  ", "a b"},
      {"control white space", "\t\n\v\f\r192.168.1.2\r\n", "192.168.1.2"},
      {"no-break and ideographic spaces", "\u00A0x\u3000", "x"},
      {"next line", "a\u0085", "a"},
      {"only white space", " \u3000\u2028\t", ""},
      {"zero width space is text", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"byte-order mark is text", "\uFEFF x", "\uFEFF x"},
      {"truncated ideographic space at the end", "x \xE3\x80", "x \xE3\x80"},
      {"lone continuation byte", "\x80 ", "\x80"},
      {"invalid byte inside",
       " a\xFF"
       "b ",
       "a\xFF"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(c.text), c.trimmed) << c.name;
  }
}

TEST(IsNullOrWhiteSpace, TrueForAbsentEmptyAndBlankTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool blank;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"empty", "", true},
      {"blanks", " \t\r\n", true},
      {"ideographic space", "\u3000", true},
      {"text", " a ", false},
      {"invalid byte", "\xFF", false},
      {"truncated white space", "\xE3\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNullOrWhiteSpace(c.text), c.blank) << c.name;
  }
}

}  // namespace
}  // namespace ft
