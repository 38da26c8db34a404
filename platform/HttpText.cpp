/*
 * Parses and repairs the HTTP texts the listener works with: prefixes at registration, then
 * request targets and Content-Type values as requests arrive. The functions keep no state between
 * calls and share the case-blind comparison. A bad prefix throws, since the caller can correct it,
 * while odd input from a peer is escaped or yields no value.
 */
#include "platform/HttpText.h"

#include <cctype>
#include <charconv>

#include "format/Ascii.h"
#include "platform/HttpListenerException.h"

namespace ft {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ToLowerAscii(text.substr(0, prefix.size())) == ToLowerAscii(prefix);
}

// Cuts the text from left to right, with `rest` holding what is still unread. Host "Shop:8080" and
// path "/Chat/" give host "shop", port 8080 and path "/chat/"; without a port the default 80
// stays.
ListenerPrefix ParseListenerPrefix(const std::string& text) {
  auto malformed = [&](std::string_view why) {
    return HttpListenerException("The prefix '" + text + "' is not valid: " + std::string(why));
  };
  if (StartsWithNoCase(text, "https://")) {
    throw HttpListenerException("The prefix '" + text +
                                "' cannot be served: https needs a certificate, and none is "
                                "configured");
  }
  if (!StartsWithNoCase(text, "http://")) throw malformed("it must begin with \"http://\"");
  ListenerPrefix prefix;
  prefix.text = text;
  std::string_view rest = std::string_view(text).substr(7);
  std::size_t hostEnd;
  // An IPv6 address contains colons, so the search for ":" or "/" used for other hosts would cut
  // it short. The closing bracket ends it instead.
  if (!rest.empty() && rest.front() == '[') {
    hostEnd = rest.find(']');
    if (hostEnd == std::string_view::npos) throw malformed("the IPv6 address has no ']'");
    prefix.host = ToLowerAscii(rest.substr(1, hostEnd - 1));
    ++hostEnd;
  } else {
    hostEnd = rest.find_first_of(":/");
    if (hostEnd == std::string_view::npos) hostEnd = rest.size();
    prefix.host = ToLowerAscii(rest.substr(0, hostEnd));
    for (char c : prefix.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
          c != '*' && c != '+') {
        throw malformed("the host is not a name or an address");
      }
    }
  }
  if (prefix.host.empty()) throw malformed("it names no host");
  prefix.wildcard = prefix.host == "*" || prefix.host == "+";
  rest = rest.substr(hostEnd);
  if (!rest.empty() && rest.front() == ':') {
    // For ":8080/chat/" portEnd is 5, so the port text is the 4 characters after the colon.
    std::size_t portEnd = rest.find('/');
    std::string_view portText =
        rest.substr(1, portEnd == std::string_view::npos ? rest.size() - 1 : portEnd - 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is not a digit, so "80x" parses as 80 and is
    // caught by the end check. A number too large for `unsigned` sets the error.
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
        port > 65535) {
      throw malformed("the port is not a number from 0 to 65535");
    }
    prefix.port = static_cast<std::uint16_t>(port);
    rest = portEnd == std::string_view::npos ? std::string_view() : rest.substr(portEnd);
  }
  // Tested before back() is called, which needs a non-empty view. The root path "/" passes both
  // this check and the next.
  if (rest.empty() || rest.front() != '/') throw malformed("it has no path");
  if (rest.back() != '/') throw malformed("the path must end in \"/\"");
  if (rest.find_first_of("?#") != std::string_view::npos) {
    throw malformed("the path must not have a query or a fragment");
  }
  prefix.path = ToLowerAscii(rest);
  return prefix;
}

std::string EscapeRequestTarget(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto allowed = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
               std::string_view::npos;
  };
  std::string result;
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    bool escape = !allowed(c) && c != '%';
    if (c == '%') {
      // A "%" with two hex digits after it is taken as an existing escape and kept, so escaping a
      // result again changes nothing. "%4" at the end of the target becomes "%254".
      escape =
          !(i + 2 < target.size() && std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(target[i + 2])));
    }
    if (escape) {
      result += '%';
      // The high four bits come first: "|" is 0x7C, giving 7 and then 12, written "%7C".
      result += kHex[c >> 4];
      result += kHex[c & 15];
    } else {
      result += static_cast<char>(c);
    }
  }
  return result;
}

std::optional<std::string> ContentTypeCharset(std::string_view contentType) {
  std::size_t at = 0;
  while ((at = contentType.find(';', at)) != std::string_view::npos) {
    // Steps past the semicolon, so that a `continue` below moves on to the next parameter. The
    // media type before the first semicolon is skipped.
    ++at;
    std::size_t end = contentType.find(';', at);
    std::string_view parameter =
        contentType.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if (ToLowerAscii(trim(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The first charset parameter decides: if it is empty, later ones are not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace ft
