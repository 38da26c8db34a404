#include "console/SafeText.h"

#include <cstdio>

#include "format/Utf8.h"

namespace ft {

namespace {

bool IsC0OrDelete(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
}

void AppendEscape(std::string& out, const char* pattern, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, pattern, value);
  out += escaped;
}

}  // namespace

std::string SafeText(std::string_view text) {
  const std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (IsC0OrDelete(byte)) {
      AppendEscape(out, "\\x%02X", byte);
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // In well-formed UTF-8, C2 80..C2 9F is exactly U+0080..U+009F.
      AppendEscape(out, "\\u%04X", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

}  // namespace ft
