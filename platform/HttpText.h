#pragma once

// The listener's pure readings of HTTP texts that a peer or a caller hands it. No sockets:
// tests and fuzz targets call them directly. Every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ft {

// A listener prefix, taken apart.
struct ListenerPrefix {
  std::string text;       // as registered
  std::string host;       // lower case, without brackets
  bool wildcard = false;  // host "*" or "+": every interface
  std::uint16_t port = 80;
  std::string path;  // lower case, ends in "/"
};

// Reads "http://" host [":" port] path, the path ending in "/" and holding no query or
// fragment. Fails with HttpListenerException, whose text names the prefix and the fault,
// for a malformed prefix and for "https".
ListenerPrefix ParseListenerPrefix(const std::string& text);

// The request target with every byte that a URI may not hold percent-escaped ("%" too,
// unless two hex digits follow), so that the request URL can be parsed: HTTP clients send
// such targets now and then.
std::string EscapeRequestTarget(std::string_view target);

// The value of the charset parameter of a Content-Type, without quotes; none when it is
// absent or empty. The parameter name is matched without regard to case.
std::optional<std::string> ContentTypeCharset(std::string_view contentType);

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace ft
