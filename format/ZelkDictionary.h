#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "format/ZelkDictionaryException.h"
#include "format/ZelkEntry.h"

namespace ft {

// A text that may be absent, as the record's operations that accept one take it. Taking it
// as a constrained template keeps a plain string or literal on the string_view overloads.
template <class T>
concept AbsentableText = std::same_as<std::remove_cvref_t<T>, std::optional<std::string>>;

// An ordered record of header/content pairs with its own marked, escaped text form:
// every entry "|{+-[+-" + escaped header + "-+][+-" + escaped content + "-+]-+}|", the
// entries concatenated in order.
//
// Entries are shared: enumeration and CopyTo hand out the record's own entry objects.
// Add and parsing refuse a repeated header; building from a header/content list does not,
// and may store absent texts. A record is used by one thread at a time; several threads
// may parse at once.
class ZelkDictionary {
 public:
  using Entry = std::shared_ptr<ZelkEntry>;
  using value_type = Entry;
  using size_type = std::size_t;

  // Walks the entries in order. Its next step (operator++) throws std::logic_error when
  // the record has been added to since the walk began.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;

    reference operator*() const { return owner_->entries[index_]; }
    pointer operator->() const { return &owner_->entries[index_]; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ == b.index_;
    }

   private:
    friend class ZelkDictionary;
    const_iterator(const ZelkDictionary* owner, std::size_t index)
        : owner_(owner), index_(index), version_(owner->version_) {}

    const ZelkDictionary* owner_ = nullptr;
    std::size_t index_ = 0;
    std::uint64_t version_ = 0;
  };
  using iterator = const_iterator;

  // An empty record.
  ZelkDictionary() = default;

  // From header, content, header, content, ... in that order, one entry per pair. No
  // duplicate test; absent texts are stored as absent. Throws ZelkDictionaryException
  // "输入的字符串数组格式不正确，应为Header，Content，Header，Content..." for an odd count.
  explicit ZelkDictionary(const std::vector<std::optional<std::string>>& headersAndContents);

  // ZelkDictionary("Name", name, "Size", size): the same from an argument list. A single
  // argument is always a text to parse, never a one-element list.
  template <class... Texts>
  requires(sizeof...(Texts) >= 2 && (std::constructible_from<std::optional<std::string>, Texts&&> &&
                                     ...)) explicit ZelkDictionary(Texts&&... headersAndContents)
      : ZelkDictionary(std::vector<std::optional<std::string>>{
            std::optional<std::string>(std::forward<Texts>(headersAndContents))...}) {}

  // Parses `text` (see ToList); throws where ToList throws.
  explicit ZelkDictionary(std::string_view text) : entries(ToList(text)) {}

  // As above; an absent text throws std::invalid_argument.
  template <AbsentableText T>
  explicit ZelkDictionary(const T& text) : entries(ToList(text)) {}

  // Parses a record's text: cuts it at the entry markers "|{+-" and "-+}|", each piece at
  // the field markers "[+-" and "-+]", and keeps every piece of exactly five parts as an
  // entry (header = second part, content = fourth, both un-escaped); other pieces are
  // skipped. Throws ZelkDictionaryException "Header的值应唯一" when a header occurs more
  // than once, after the whole text has been read.
  static std::vector<Entry> ToList(std::string_view text);

  // As above; an absent text throws std::invalid_argument.
  template <AbsentableText T>
  static std::vector<Entry> ToList(const T& text) {
    return ToList(std::string_view(RequireText(text)));
  }

  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(entries.size()); }

  // Appends `entry` (the object itself). Throws ZelkDictionaryException "Header的值应唯一！"
  // when its header is already present, and std::invalid_argument for an absent entry;
  // the record is then unchanged.
  void Add(Entry entry);

  // Whether some entry's header equals `header` exactly (bytes, case-sensitive).
  bool Contains(std::string_view header) const noexcept { return Find(header) != nullptr; }

  // As above; an absent header matches only an entry whose header is absent.
  template <AbsentableText T>
  bool Contains(const T& header) const noexcept {
    return header ? Contains(std::string_view(*header)) : FindAbsentHeader() != nullptr;
  }

  // The content of the first entry whose header equals `header` exactly; none when no
  // entry matches (or when that entry's content is absent). Never throws for a missing
  // header.
  std::optional<std::string> Item(std::string_view header) const;

  template <AbsentableText T>
  std::optional<std::string> Item(const T& header) const {
    const ZelkEntry* entry = header ? Find(std::string_view(*header)) : FindAbsentHeader();
    return entry ? entry->Content() : std::nullopt;
  }

  std::optional<std::string> operator[](std::string_view header) const { return Item(header); }

  // Copies every entry, in order, into `array` from `index` on. Throws std::out_of_range
  // for a negative index and std::invalid_argument when the room from `index` to the end
  // is too small; nothing is copied then.
  void CopyTo(std::span<Entry> array, std::int32_t index) const;

  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, entries.size()); }

  // The record's text form: its entries' texts concatenated in order; the empty text for a
  // record without entries. Throws std::invalid_argument when an entry holds an absent
  // header or content.
  std::string ToString() const;

  explicit operator std::string() const { return ToString(); }

  friend std::ostream& operator<<(std::ostream& stream, const ZelkDictionary& record);

 private:
  static const std::string& RequireText(const std::optional<std::string>& text);
  const ZelkEntry* Find(std::string_view header) const noexcept;
  const ZelkEntry* FindAbsentHeader() const noexcept;

  std::vector<Entry> entries;
  // Bumped by every Add, so that a walk under way notices the change at its next step.
  std::uint64_t version_ = 0;
};

}  // namespace ft
