// A listener prefix is either refused with the listener's exception or taken apart into a
// lower-case host and a path from "/" to "/" without query or fragment; its parts, written
// out again, read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/Ascii.h"
#include "platform/HttpListenerException.h"
#include "platform/HttpText.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ft::ListenerPrefix prefix;
  try {
    prefix = ft::ParseListenerPrefix(text);
  } catch (const ft::HttpListenerException&) {
    return 0;
  }
  Check(prefix.text == text);
  Check(!prefix.host.empty());
  Check(prefix.host == ft::ToLowerAscii(prefix.host));
  Check(prefix.wildcard == (prefix.host == "*" || prefix.host == "+"));
  Check(prefix.path.size() >= 1 && prefix.path.front() == '/' && prefix.path.back() == '/');
  Check(prefix.path.find_first_of("?#") == std::string::npos);
  Check(prefix.path == ft::ToLowerAscii(prefix.path));

  bool bracketed = text.size() > 7 && text[7] == '[';
  std::string again = "http://" + (bracketed ? "[" + prefix.host + "]" : prefix.host) + ":" +
                      std::to_string(prefix.port) + prefix.path;
  ft::ListenerPrefix reread = ft::ParseListenerPrefix(again);
  Check(reread.host == prefix.host && reread.port == prefix.port && reread.path == prefix.path &&
        reread.wildcard == prefix.wildcard);
  return 0;
}
