/*
 * Checks how DecodeText turns raw bytes and an optional charset name into UTF-8 text. A table of
 * short inputs fixes the order of precedence: a byte-order mark decides first, then the declared
 * charset, then UTF-8, and bytes that cannot be decoded come out as U+FFFD. A second test runs the
 * UTF-8 and Latin-1 paths over inputs far longer than the table's.
 */
#include "format/TextDecoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ft {
namespace {

// Copies by length rather than up to a terminator, so the NUL bytes in the UTF-16 and UTF-32 rows
// survive. Those rows also pass an explicit size to std::string for this reason.
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct Case {
  const char* name;
  std::string bytes;
  std::optional<std::string> charset;
  std::string text;
};

TEST(DecodeText, DecodesByMarkThenCharsetThenUtf8) {
  const Case cases[] = {
      {"empty", "", std::nullopt, ""},
      {"UTF-8 by default", "gr\xC3\xBC\xC3\x9F", std::nullopt, "gr\xC3\xBC\xC3\x9F"},
      {"a UTF-8 mark is removed", "\xEF\xBB\xBFok", std::nullopt, "ok"},
      {"a UTF-8 mark wins over the charset", "\xEF\xBB\xBF\xC3\xBC", "ISO-8859-1", "\xC3\xBC"},
      {"UTF-16LE by mark",
       std::string("\xFF\xFE"
                   "a\0\xFC\0",
                   6),
       std::nullopt, "a\xC3\xBC"},
      {"UTF-16BE by mark", std::string("\xFE\xFF\0a\0\xFC", 6), std::nullopt, "a\xC3\xBC"},
      {"UTF-32LE by mark",
       std::string("\xFF\xFE\0\0"
                   "a\0\0\0",
                   8),
       std::nullopt, "a"},
      {"UTF-32BE by mark", std::string("\0\0\xFE\xFF\0\0\0a", 8), std::nullopt, "a"},
      {"a declared Latin-1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"a declared name in any case", "caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"windows-1252's euro", "\x80", "windows-1252", "\xE2\x82\xAC"},
      {"utf-16 without a mark is little endian", std::string("a\0b\0", 4), "utf-16", "ab"},
      {"an unknown charset counts as UTF-8", "\xC3\xBC", "no-such-charset", "\xC3\xBC"},
      {"a lone continuation byte", "a\x80z", std::nullopt, "a\xEF\xBF\xBDz"},
      {"a cut three-byte sequence is one replacement", "\xE2\x82z", std::nullopt, "\xEF\xBF\xBDz"},
      {"each byte of an impossible lead", "\xF0\x80\x80", std::nullopt,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a sequence cut at the end", "ok\xE2\x82", std::nullopt, "ok\xEF\xBF\xBD"},
      {"an unpaired surrogate in UTF-16",
       std::string("\xFF\xFE\x00\xD8"
                   "a\0",
                   6),
       std::nullopt,
       "\xEF\xBF\xBD"
       "a"},
      {"a byte that Shift_JIS cannot map", "\xA0", "Shift_JIS", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeText(Bytes(c.bytes), c.charset), c.text) << c.name;
  }
}

TEST(DecodeText, HandlesLongInput) {
  std::string text;
  // 20000 repeats make 60000 bytes, and a boundary at an offset that is not a multiple of three
  // falls inside a character.
  for (int i = 0; i < 20000; ++i) text += "\xE4\xB8\xAD";  // three bytes each
  EXPECT_EQ(DecodeText(Bytes(text), std::nullopt), text);
  // Each E9 byte becomes the two bytes C3 A9, so 100000 bytes in give 200000 out. Output space
  // sized by the input alone would be too small.
  std::string latin(100000, '\xE9');
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(DecodeText(Bytes(latin), "latin1"), expected);
}

}  // namespace
}  // namespace ft
