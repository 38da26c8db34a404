// A URI either parses or is refused with UriFormatException; a parsed one has a lower-case
// scheme and a port from -1 to 65535, its text form parses back to an equal URI with the
// same hash and the same text, and TryParse agrees with Parse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "format/Ascii.h"
#include "platform/Uri.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<ft::Uri> uri = ft::Uri::TryParse(text);
  try {
    ft::Uri parsed = ft::Uri::Parse(text);
    Check(uri.has_value() && *uri == parsed);
  } catch (const ft::UriFormatException&) {
    Check(!uri.has_value());
    return 0;
  }
  Check(uri->Scheme() == ft::ToLowerAscii(uri->Scheme()) && !uri->Scheme().empty());
  Check(uri->Port() >= -1 && uri->Port() <= 65535);
  std::optional<ft::Uri> again = ft::Uri::TryParse(uri->ToString());
  Check(again.has_value());
  Check(*again == *uri);
  Check(again->Hash() == uri->Hash());
  Check(again->ToString() == uri->ToString());
  return 0;
}
