// Parsing any bytes ends, with entries or with ZelkDictionaryException; and any entries
// with unique headers come back unchanged from their written text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/ZelkDictionary.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool SameEntries(const std::vector<ft::ZelkDictionary::Entry>& a,
                 const std::vector<ft::ZelkDictionary::Entry>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i]->Header() != b[i]->Header() || a[i]->Content() != b[i]->Content()) {
      return false;
    }
  }
  return true;
}

void CheckRoundTrip(const std::vector<ft::ZelkDictionary::Entry>& entries) {
  ft::ZelkDictionary record;
  for (const auto& entry : entries) {
    record.Add(entry);
  }
  Check(record.Count() == static_cast<std::int32_t>(entries.size()));
  Check(SameEntries(ft::ZelkDictionary::ToList(record.ToString()), entries));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Parsed entries have unique headers and no absent texts, so they survive a rewrite.
  try {
    CheckRoundTrip(ft::ZelkDictionary::ToList(text));
  } catch (const ft::ZelkDictionaryException&) {
  }

  // The bytes as header, content, header, content, ... texts split at NUL bytes; a header
  // already taken is dropped with its content.
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      texts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  ft::ZelkDictionary unique;
  std::vector<ft::ZelkDictionary::Entry> entries;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    if (!unique.Contains(texts[i])) {
      entries.push_back(std::make_shared<ft::ZelkEntry>(texts[i], texts[i + 1]));
      unique.Add(entries.back());
    }
  }
  CheckRoundTrip(entries);
  return 0;
}
