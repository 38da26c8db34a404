#include "format/Utf8.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

namespace ft {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at `i`, or 0 when the bytes there are ill-formed or
// cut short. Follows the table of well-formed byte sequences of the Unicode standard.
std::size_t SequenceLength(const unsigned char* p, std::size_t size, std::size_t i,
                           char32_t* codePoint) {
  const unsigned char lead = p[i];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;  // overlong below
    } else if (lead == 0xED) {
      high = 0x9F;  // surrogates above
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;  // overlong below
    } else if (lead == 0xF4) {
      high = 0x8F;  // beyond U+10FFFF above
    }
  } else {
    return 0;
  }
  if (size - i < length) {
    return 0;
  }
  const unsigned char second = p[i + 1];
  if (second < low || second > high) {
    return 0;
  }
  value = (value << 6) | (second & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    if (!IsContinuation(p[i + k])) {
      return 0;
    }
    value = (value << 6) | (p[i + k] & 0x3F);
  }
  *codePoint = value;
  return length;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// ICU converts at most 2^31 - 1 code units at once. The text is converted in chunks that
// end before a byte that cannot continue a sequence, or at least four continuation bytes
// after the last lead, so no sequence and no maximal subpart is split.
constexpr std::size_t kChunkSize = std::size_t{1} << 26;

std::size_t ChunkEnd(const unsigned char* p, std::size_t size, std::size_t start) {
  if (size - start <= kChunkSize) {
    return size;
  }
  std::size_t end = start + kChunkSize;
  for (std::size_t back = 0; back < 4; ++back) {
    if (!IsContinuation(p[end - back])) {
      return end - back;
    }
  }
  return end;
}

std::string ReplaceIllFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const unsigned char* p = Bytes(text);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = ChunkEnd(p, text.size(), start);
    // fromUTF8 substitutes U+FFFD for each maximal subpart of an ill-formed sequence.
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data() + start, static_cast<std::int32_t>(end - start)))
        .toUTF8String(out);
    start = end;
  }
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
  const unsigned char* p = Bytes(text);
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t block;
      std::memcpy(&block, p + i, sizeof block);
      if ((block & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t codePoint;
    const std::size_t length = SequenceLength(p, size, i, &codePoint);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string DecodeUtf8Lenient(std::span<const std::uint8_t> bytes) {
  return ToValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ToValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) {
    return std::string(text);
  }
  return ReplaceIllFormed(text);
}

bool IsWhiteSpace(char32_t codePoint) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0;
}

std::string TrimWhiteSpace(std::string_view text) {
  const unsigned char* p = Bytes(text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t codePoint;
    const std::size_t length = SequenceLength(p, text.size(), begin, &codePoint);
    if (length == 0 || !IsWhiteSpace(codePoint)) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence and check that it ends exactly here.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && IsContinuation(p[lead])) {
      --lead;
    }
    char32_t codePoint;
    const std::size_t length = SequenceLength(p, end, lead, &codePoint);
    if (length != end - lead || !IsWhiteSpace(codePoint)) {
      break;
    }
    end = lead;
  }
  return std::string(text.substr(begin, end - begin));
}

bool IsNullOrWhiteSpace(const std::optional<std::string>& text) {
  if (!text) {
    return true;
  }
  const unsigned char* p = Bytes(*text);
  std::size_t i = 0;
  while (i < text->size()) {
    char32_t codePoint;
    const std::size_t length = SequenceLength(p, text->size(), i, &codePoint);
    if (length == 0 || !IsWhiteSpace(codePoint)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace ft
