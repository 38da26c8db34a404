#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ft {

// Names with values, in the order they were added. `caseInsensitiveNames` gives HTTP's
// rule for header names; a query collection compares names exactly.
class NameValueCollection {
 public:
  explicit NameValueCollection(bool caseInsensitiveNames = false)
      : caseInsensitive_(caseInsensitiveNames) {}

  // Adds a value; a name may occur more than once.
  void Add(std::string name, std::string value);

  // The values of a name joined with ",", as HTTP folds repeated headers; none when absent.
  std::optional<std::string> Get(std::string_view name) const;
  bool Contains(std::string_view name) const { return Get(name).has_value(); }

  std::size_t Count() const { return entries_.size(); }

  // "name: value\r\n" for each entry, then "\r\n" (headers); "name=value&..." (queries).
  std::string ToString() const;

 private:
  bool NameEquals(std::string_view a, std::string_view b) const;

  bool caseInsensitive_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The headers of an HTTP request, names compared without regard to case.
class HeaderCollection : public NameValueCollection {
 public:
  HeaderCollection() : NameValueCollection(true) {}
};

}  // namespace ft
