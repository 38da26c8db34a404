// An escaped request target holds only bytes that a URI may hold and well-formed escapes;
// escaping it again changes nothing; and the listener's URL built from it parses or is
// refused without harm.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/HttpText.h"
#include "platform/Uri.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsUriByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string escaped = ft::EscapeRequestTarget(target);
  Check(escaped.size() >= target.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    auto c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      Check(i + 2 < escaped.size());
      Check(std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(escaped[i + 2])));
    } else {
      Check(IsUriByte(c));
    }
  }
  Check(ft::EscapeRequestTarget(escaped) == escaped);
  if (std::optional<ft::Uri> url = ft::Uri::TryParse("http://h" + escaped)) {
    Check(url->Scheme() == "http");
  }
  return 0;
}
