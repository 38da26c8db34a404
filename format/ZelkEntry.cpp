/*
 * Writes one header/content pair as marked text: each field is escaped and set between fixed
 * markers, and the string and stream forms share one append routine.
 */
#include "format/ZelkEntry.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "format/ZelkEscape.h"

namespace ft {
namespace {

// With kBetween and kClose this makes 7 + 6 + 7 = 20 characters, the value of kFixedSize; change
// them together, and in step with the separators ZelkDictionary parses by.
constexpr std::string_view kOpen = "|{+-[+-";
constexpr std::string_view kBetween = "-+][+-";
constexpr std::string_view kClose = "-+]-+}|";

}  // namespace

ZelkEntry::ZelkEntry(std::optional<std::string> header, std::optional<std::string> content)
    : header_(std::move(header)), content_(std::move(content)) {}

std::string ZelkEntry::ToString() const {
  std::string text;
  // With either text absent nothing is reserved, and AppendTo throws.
  if (header_ && content_) {
    text.reserve(kFixedSize + header_->size() + content_->size());
  }
  AppendTo(text);
  return text;
}

void ZelkEntry::AppendTo(std::string& out) const {
  if (!header_) {
    throw std::invalid_argument("ZelkEntry: an absent header cannot be written");
  }
  if (!content_) {
    throw std::invalid_argument("ZelkEntry: an absent content cannot be written");
  }
  out.append(kOpen);
  detail::AppendEscapedField(*header_, out);
  out.append(kBetween);
  detail::AppendEscapedField(*content_, out);
  out.append(kClose);
}

std::ostream& operator<<(std::ostream& stream, const ZelkEntry& entry) {
  return stream << entry.ToString();
}

}  // namespace ft
