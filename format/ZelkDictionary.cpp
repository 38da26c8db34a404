/*
 * Turns marked text into a list of header/content entries, and holds, searches and writes such a
 * list. Parsing cuts the text twice with the same scanner, first into entry pieces and then each
 * piece into fields, and un-escapes the two fields it keeps before headers are compared. Lookups
 * scan the entries in order, so the first match wins. Adding an entry also raises a version
 * number, which iterators compare at each step to detect a change made during their walk.
 */
#include "format/ZelkDictionary.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "format/ZelkEscape.h"

namespace ft {
namespace {

constexpr std::string_view kOddListMessage =
    "输入的字符串数组格式不正确，应为Header，Content，Header，Content...";
constexpr std::string_view kAddDuplicateMessage = "Header的值应唯一！";
constexpr std::string_view kParseDuplicateMessage = "Header的值应唯一";

// The two markers of a pair. Only the number of markers counts when cutting, not their
// direction, so the opening and the closing marker are treated alike.
struct MarkerPair {
  std::string_view opening;
  std::string_view closing;
};
constexpr MarkerPair kEntrySeparators{"|{+-", "-+}|"};
constexpr MarkerPair kFieldSeparators{"[+-", "-+]"};

// Calls `onPiece` with every piece of `text` between markers of `markers`, empty pieces
// included, scanning left to right and resuming after each marker found. Stops early when
// `onPiece` returns false.
template <class OnPiece>
void Cut(std::string_view text, const MarkerPair& markers, OnPiece&& onPiece) {
  const char openingLead = markers.opening.front();
  const char closingLead = markers.closing.front();
  std::size_t pieceStart = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t markerSize = 0;
    // The two markers begin with different characters, so at most one begins here.
    if (c == openingLead && text.substr(i).starts_with(markers.opening)) {
      markerSize = markers.opening.size();
    } else if (c == closingLead && text.substr(i).starts_with(markers.closing)) {
      markerSize = markers.closing.size();
    }
    if (markerSize == 0) {
      ++i;
      continue;
    }
    if (!onPiece(text.substr(pieceStart, i - pieceStart))) {
      return;
    }
    i += markerSize;
    pieceStart = i;
  }
  // The rest after the last marker is a piece too, so a text without markers is handed over whole.
  onPiece(text.substr(pieceStart));
}

// A well-formed entry piece has exactly five parts; the header is the second and the
// content the fourth.
bool ParseEntryPiece(std::string_view piece, std::vector<ZelkDictionary::Entry>& entries) {
  constexpr std::size_t kEntryParts = 5;
  std::array<std::string_view, kEntryParts> parts;
  std::size_t count = 0;
  Cut(piece, kFieldSeparators, [&](std::string_view part) {
    // A sixth part is counted but not stored, which keeps the array in bounds and ends the cut
    // with a count that fails the test below.
    if (count < kEntryParts) {
      parts[count] = part;
    }
    ++count;
    return count <= kEntryParts;
  });
  // From "[+-A-+][+-B-+]" come "", "A", "", "B", "": five parts, with A at index 1 and B at index
  // 3. The empty text between two entries gives a single part and is refused here.
  if (count != kEntryParts) {
    return false;
  }
  entries.push_back(std::make_shared<ZelkEntry>(detail::UnescapeField(parts[1]),
                                                detail::UnescapeField(parts[3])));
  return true;
}

bool HasRepeatedHeader(const std::vector<ZelkDictionary::Entry>& entries) {
  // Parsed headers are never absent. Records are usually tiny (an offer has two entries),
  // where comparing pairs beats building a set.
  constexpr std::size_t kPairwiseLimit = 16;
  if (entries.size() <= kPairwiseLimit) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        if (*entries[i]->Header() == *entries[j]->Header()) {
          return true;
        }
      }
    }
    return false;
  }
  // The views point into header strings owned by the entries, which outlive the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!seen.insert(*entry->Header()).second) {
      return true;
    }
  }
  return false;
}

}  // namespace

ZelkDictionary::const_iterator& ZelkDictionary::const_iterator::operator++() {
  // Tested before the index moves, so a failed step leaves the iterator where it was; in a
  // range-for it runs before the comparison with the stale end.
  if (owner_->version_ != version_) {
    throw std::logic_error("ZelkDictionary: the record was added to during its enumeration");
  }
  ++index_;
  return *this;
}

ZelkDictionary::ZelkDictionary(const std::vector<std::optional<std::string>>& headersAndContents) {
  if (headersAndContents.size() % 2 != 0) {
    throw ZelkDictionaryException(std::string(kOddListMessage));
  }
  entries.reserve(headersAndContents.size() / 2);
  for (std::size_t i = 0; i < headersAndContents.size(); i += 2) {
    entries.push_back(
        std::make_shared<ZelkEntry>(headersAndContents[i], headersAndContents[i + 1]));
  }
}

std::vector<ZelkDictionary::Entry> ZelkDictionary::ToList(std::string_view text) {
  std::vector<Entry> parsed;
  Cut(text, kEntrySeparators, [&](std::string_view piece) {
    // A refused piece adds nothing and the cut goes on whatever the result, so stray text around
    // entries is passed over.
    ParseEntryPiece(piece, parsed);
    return true;
  });
  if (HasRepeatedHeader(parsed)) {
    throw ZelkDictionaryException(std::string(kParseDuplicateMessage));
  }
  return parsed;
}

const std::string& ZelkDictionary::RequireText(const std::optional<std::string>& text) {
  if (!text) {
    throw std::invalid_argument("ZelkDictionary: an absent text cannot be parsed");
  }
  return *text;
}

void ZelkDictionary::Add(Entry entry) {
  if (!entry) {
    throw std::invalid_argument("ZelkDictionary: an absent entry cannot be added");
  }
  // Absent headers count as equal to each other, so a second one is refused too.
  const bool present = entry->Header() ? Contains(std::string_view(*entry->Header()))
                                       : FindAbsentHeader() != nullptr;
  if (present) {
    throw ZelkDictionaryException(std::string(kAddDuplicateMessage));
  }
  entries.push_back(std::move(entry));
  // Raised only after push_back has succeeded, so a failed Add does not disturb a walk under way.
  ++version_;
}

std::optional<std::string> ZelkDictionary::Item(std::string_view header) const {
  const ZelkEntry* entry = Find(header);
  return entry ? entry->Content() : std::nullopt;
}

void ZelkDictionary::CopyTo(std::span<Entry> array, std::int32_t index) const {
  if (index < 0) {
    throw std::out_of_range("ZelkDictionary::CopyTo: the index must not be negative");
  }
  const auto start = static_cast<std::size_t>(index);
  // The first test keeps the unsigned subtraction from wrapping. With an array of 5, index 3 and 3
  // entries, 5 - 3 = 2 is too little room and nothing is copied.
  if (start > array.size() || array.size() - start < entries.size()) {
    throw std::invalid_argument(
        "ZelkDictionary::CopyTo: the array has too little room from the index on");
  }
  std::copy(entries.begin(), entries.end(), array.begin() + static_cast<std::ptrdiff_t>(start));
}

std::string ZelkDictionary::ToString() const {
  std::size_t size = 0;
  for (const auto& entry : entries) {
    if (!entry->Header() || !entry->Content()) {
      // Let the entry report which text is absent.
      entry->ToString();
    }
    // Both texts are present here, since the call above throws otherwise. Escaping can only
    // lengthen a field, so the sum is a lower bound: "Name" with "a" counts 20 + 4 + 1 = 25.
    size += ZelkEntry::kFixedSize + entry->Header()->size() + entry->Content()->size();
  }
  std::string text;
  text.reserve(size);
  for (const auto& entry : entries) {
    entry->AppendTo(text);
  }
  return text;
}

std::ostream& operator<<(std::ostream& stream, const ZelkDictionary& record) {
  return stream << record.ToString();
}

const ZelkEntry* ZelkDictionary::Find(std::string_view header) const noexcept {
  for (const auto& entry : entries) {
    // An absent header is passed over, so an empty search text matches only a header that is
    // present and empty.
    if (entry->Header() && *entry->Header() == header) {
      return entry.get();
    }
  }
  return nullptr;
}

const ZelkEntry* ZelkDictionary::FindAbsentHeader() const noexcept {
  for (const auto& entry : entries) {
    if (!entry->Header()) {
      return entry.get();
    }
  }
  return nullptr;
}

}  // namespace ft
