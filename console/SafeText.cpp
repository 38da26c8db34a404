/*
 * Turns text into a printable form in one left-to-right pass. Both public functions run the same
 * loop and differ in one flag, which decides whether line feeds and bidirectional controls are
 * escaped too. The text is made valid UTF-8 first, because the byte-pattern tests hold only for
 * well-formed input.
 */
#include "console/SafeText.h"

#include <cstdio>

#include "format/Utf8.h"

namespace ft {

namespace {

bool IsEscapedByte(unsigned char byte, bool keepLineFeed) {
  if (byte == '\t') return false;
  if (byte == '\n') return !keepLineFeed;
  return byte < 0x20 || byte == 0x7F;
}

void AppendEscape(std::string& out, const char* pattern, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, pattern, value);
  out += escaped;
}

// In well-formed UTF-8, E2 80 AA..AE is exactly U+202A..U+202E and E2 81 A6..A9 exactly
// U+2066..U+2069; the code point, or 0.
unsigned BidirectionalControlAt(const std::string& valid, std::size_t i) {
  if (i + 2 >= valid.size() || static_cast<unsigned char>(valid[i]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(valid[i + 1]);
  const auto third = static_cast<unsigned char>(valid[i + 2]);
  // For example, E2 80 AE gives 0x2000 + 0xAE - 0x80 = 0x202E.
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 0x2000u + third - 0x80u;
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 0x2040u + third - 0x80u;
  return 0;
}

std::string Escape(std::string_view text, bool inline_) {
  const std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (IsEscapedByte(byte, !inline_)) {
      AppendEscape(out, "\\x%02X", byte);
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // In well-formed UTF-8, C2 80..C2 9F is exactly U+0080..U+009F.
      AppendEscape(out, "\\u%04X", static_cast<unsigned char>(valid[i + 1]));
      // Skips the continuation byte, which would otherwise be copied out alone after its escape.
      ++i;
    } else if (const unsigned control = inline_ ? BidirectionalControlAt(valid, i) : 0) {
      AppendEscape(out, "\\u%04X", control);
      i += 2;
    } else {
      // Other multi-byte characters pass through here one byte at a time, unchanged.
      out += valid[i];
    }
  }
  return out;
}

}  // namespace

std::string SafeText(std::string_view text) { return Escape(text, false); }

std::string SafeInline(std::string_view text) { return Escape(text, true); }

}  // namespace ft
