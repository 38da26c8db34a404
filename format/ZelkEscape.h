#pragma once

#include <string>
#include <string_view>

namespace ft::detail {

// Field escaping of the header/content record. Escaping makes a field free of the four
// markers and keeps markers from arising where the field meets the markers written around
// it; un-escaping gives back the field exactly. Both work on bytes, since every marker and
// escape is ASCII.

// Appends the escaped form of `field` to `out`.
void AppendEscapedField(std::string_view field, std::string& out);

// The escaped form of `field`.
std::string EscapeField(std::string_view field);

// The un-escaped form of a field as it stands in a record's text.
std::string UnescapeField(std::string_view field);

}  // namespace ft::detail
