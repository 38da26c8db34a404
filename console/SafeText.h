#pragma once

#include <string>
#include <string_view>

namespace ft {

// A peer's text made harmless for a terminal: every C0 control character except tab and
// line feed, and DEL, becomes "\xHH"; every C1 control character (U+0080 to U+009F)
// becomes "\uHHHH". A peer could otherwise move the cursor, rewrite earlier lines or
// change the terminal's settings through an escape sequence in a message or a file name.
// Everything else stays as it is; ill-formed UTF-8 is first replaced by U+FFFD, since a
// lone byte in 0x80..0x9F is a C1 control to some terminals. Any thread.
std::string SafeText(std::string_view text);

}  // namespace ft
