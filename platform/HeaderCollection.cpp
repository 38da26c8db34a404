/*
 * Keeps names and values in one list in order of adding; a look-up scans it all, and the flag set
 * at construction picks both the name comparison and the text form.
 */
#include "platform/HeaderCollection.h"

#include <cctype>

namespace ft {

void NameValueCollection::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

bool NameValueCollection::NameEquals(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  if (!caseInsensitive_) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> NameValueCollection::Get(std::string_view name) const {
  std::optional<std::string> result;
  for (const auto& [entryName, value] : entries_) {
    if (!NameEquals(entryName, name)) continue;
    // The optional tells absent from empty: a first value of "" still counts, so the values "" and
    // "b" give ",b".
    if (result) {
      *result += ",";
      *result += value;
    } else {
      result = value;
    }
  }
  return result;
}

std::string NameValueCollection::ToString() const {
  std::string text;
  if (caseInsensitive_) {
    for (const auto& [name, value] : entries_) text += name + ": " + value + "\r\n";
    // With no entries the header form is still this one blank line, while the query form is empty.
    text += "\r\n";
  } else {
    for (const auto& [name, value] : entries_) {
      if (!text.empty()) text += "&";
      text += name + "=" + value;
    }
  }
  return text;
}

}  // namespace ft
