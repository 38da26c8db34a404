#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace ft {

// One header/content pair of a ZelkDictionary. Both texts are fixed when the entry is
// made; either may be absent in an entry that came from a header/content list.
class ZelkEntry {
 public:
  ZelkEntry(std::optional<std::string> header, std::optional<std::string> content);

  const std::optional<std::string>& Header() const noexcept { return header_; }
  const std::optional<std::string>& Content() const noexcept { return content_; }

  // The entry's text form: "|{+-[+-" + escaped header + "-+][+-" + escaped content +
  // "-+]-+}|". Throws std::invalid_argument when the header or the content is absent.
  std::string ToString() const;

  // Appends the text form to `out`; same failure as ToString, and then `out` is unchanged.
  void AppendTo(std::string& out) const;

  // Length of the markers around the two fields of every entry's text form.
  static constexpr std::size_t kFixedSize = 20;

  friend std::ostream& operator<<(std::ostream& stream, const ZelkEntry& entry);

 private:
  std::optional<std::string> header_;
  std::optional<std::string> content_;
};

}  // namespace ft
