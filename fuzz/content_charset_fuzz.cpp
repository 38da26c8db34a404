// The charset read from a Content-Type is absent or a non-empty part of the text, without
// the blanks and tabs around it unless it was quoted; reading never fails.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpText.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view contentType(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> charset = ft::ContentTypeCharset(contentType);
  if (!charset) return 0;
  Check(!charset->empty());
  Check(contentType.find(*charset) != std::string_view::npos);
  Check(charset->find(';') == std::string::npos);
  // A quoted value is taken as it stands, blanks inside the quotes included.
  const bool quoted = contentType.find('"' + *charset + '"') != std::string_view::npos;
  Check(quoted || (!IsBlank(charset->front()) && !IsBlank(charset->back())));
  return 0;
}
