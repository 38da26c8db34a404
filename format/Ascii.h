#pragma once

#include <string>
#include <string_view>

namespace ft {

// `text` with the ASCII letters A-Z in lower case; every other byte (UTF-8 included) stays
// as it is. For the case-blind parts of protocol texts: schemes, host names, charset and
// header names. May be called from any thread.
inline std::string ToLowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace ft
