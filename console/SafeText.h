#pragma once

#include <string>
#include <string_view>

namespace ft {

// A peer's text made harmless for a terminal: every C0 control character except tab and
// line feed, and DEL, becomes "\xHH"; every C1 control character (U+0080 to U+009F)
// becomes "\uHHHH". A peer could otherwise move the cursor, rewrite earlier lines or
// change the terminal's settings through an escape sequence in a message or a file name.
// Everything else stays as it is; ill-formed UTF-8 is first replaced by U+FFFD, since a
// lone byte in 0x80..0x9F is a C1 control to some terminals. For a text message, which
// may run over several lines. Any thread.
std::string SafeText(std::string_view text);

// The same for a peer's text shown inside one line (a file name, a size text, a failure's
// reason): a line feed also becomes "\x0A", and the Unicode bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069) become "\uHHHH", so that such a text can neither
// start a line of its own nor show itself or the rest of its line reversed. Any thread.
std::string SafeInline(std::string_view text);

}  // namespace ft
