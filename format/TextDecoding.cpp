/*
 * Converts bytes of a chosen charset to UTF-8 by way of UTF-16, using ICU. DecodeText picks a
 * converter name from the leading bytes or the given charset and opens it, with UTF-8 as the
 * fallback. The bytes then pass through ToUtf16, where a callback replaces bad sequences, and
 * through ToUtf8. Each call opens its own converter and closes it on return, so calls share no
 * converter state.
 */
#include "format/TextDecoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "format/Ascii.h"

namespace ft {

namespace {

// unique_ptr does not call its deleter for null, so a failed open needs no special case.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// ICU's own substitute is U+001A for some legacy charsets; here it is always U+FFFD.
void SubstituteReplacementCharacter(const void*, UConverterToUnicodeArgs* args, const char*,
                                    int32_t, UConverterCallbackReason reason, UErrorCode* error) {
  // These reasons report no bad input, so nothing is written for them. For the others the error
  // must be cleared, or the conversion would stop at the bad sequence.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *error = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> mark) {
  return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

Converter Open(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(converter.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

std::u16string ToUtf16(UConverter* converter, std::span<const std::uint8_t> bytes) {
  std::u16string text;
  std::vector<UChar> chunk(4096);
  const char* source = reinterpret_cast<const char*>(bytes.data());
  const char* const sourceLimit = source + bytes.size();
  for (;;) {
    UChar* target = chunk.data();
    UErrorCode status = U_ZERO_ERROR;
    // ICU advances `source`, so after an overflow the next pass resumes where this one stopped.
    // The `true` marks the end of the input: a sequence cut short there is reported to the
    // callback instead of being held back for more bytes.
    ucnv_toUnicode(converter, &target, chunk.data() + chunk.size(), &source, sourceLimit, nullptr,
                   true, &status);
    text.append(reinterpret_cast<const char16_t*>(chunk.data()),
                static_cast<std::size_t>(target - chunk.data()));
    if (status != U_BUFFER_OVERFLOW_ERROR) return text;
  }
}

std::string ToUtf8(const std::u16string& text) {
  std::string result;
  if (text.empty()) return result;
  // Three bytes per UTF-16 unit is the worst case: a surrogate pair takes four bytes for its two
  // units, and U+FFFD takes three.
  result.resize(text.size() * 3);
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &length,
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     0xFFFD, &substitutions, &status);
  result.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return result;
}

}  // namespace

std::string DecodeText(std::span<const std::uint8_t> bytes, std::optional<std::string> charset) {
  std::string name = "UTF-8";
  // The four-byte marks must be tried before the two-byte ones: FF FE 00 00 also begins with the
  // UTF-16LE mark and would otherwise be read as that, with a leading U+0000.
  if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) {
    bytes = bytes.subspan(3);
  } else if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) {
    name = "UTF-32LE";
    bytes = bytes.subspan(4);
  } else if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) {
    name = "UTF-32BE";
    bytes = bytes.subspan(4);
  } else if (StartsWith(bytes, {0xFF, 0xFE})) {
    name = "UTF-16LE";
    bytes = bytes.subspan(2);
  } else if (StartsWith(bytes, {0xFE, 0xFF})) {
    name = "UTF-16BE";
    bytes = bytes.subspan(2);
  } else if (charset && !charset->empty()) {
    // Without a mark these names mean little endian on the web, big endian to ICU.
    std::string lower = ToLowerAscii(*charset);
    if (lower == "utf-16" || lower == "unicode") {
      name = "UTF-16LE";
    } else if (lower == "utf-32") {
      name = "UTF-32LE";
    } else {
      name = *charset;
    }
  }
  Converter converter = Open(name);
  // Reached for a charset name that ICU cannot open; the bytes are then read as UTF-8. The result
  // is empty if that fails to open as well.
  if (!converter) converter = Open("UTF-8");
  if (!converter) return {};
  return ToUtf8(ToUtf16(converter.get(), bytes));
}

}  // namespace ft
