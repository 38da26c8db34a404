/*
 * Checks the dictionary of header and content entries together with its text form, in which
 * markers enclose each entry and each field and extra plus signs keep field text from looking like
 * a marker. Records are built through Add, through header and content lists or by parsing, and the
 * tests compare what these routes accept: Add and parsing refuse a repeated header, while the
 * lists take it. Other tests cover escaping on its own, lookups with absent values, iteration that
 * fails after an Add, and copying into an array. Entries are shared pointers, so several tests
 * compare identity and not just text.
 */
#include "format/ZelkDictionary.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format/ZelkEscape.h"

namespace ft {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The message from Add ends in a full-width exclamation mark and the one from parsing does not, so
// comparing texts also tells which path refused the header.
constexpr const char* kAddDuplicate = "Header的值应唯一！";
constexpr const char* kParseDuplicate = "Header的值应唯一";
constexpr const char* kOddList =
    "输入的字符串数组格式不正确，应为Header，Content，Header，Content...";

// Reads both texts with value(), which throws on an absent one, so it suits only records whose
// headers and contents are all present.
Pairs PairsOf(const std::vector<ZelkDictionary::Entry>& entries) {
  Pairs pairs;
  for (const auto& entry : entries) {
    pairs.emplace_back(entry->Header().value(), entry->Content().value());
  }
  return pairs;
}

// Goes through Add, so the pairs must have distinct headers.
ZelkDictionary RecordOf(const Pairs& pairs) {
  ZelkDictionary record;
  for (const auto& [header, content] : pairs) {
    record.Add(std::make_shared<ZelkEntry>(header, content));
  }
  return record;
}

// The message of the ZelkDictionaryException that `action` throws; fails the test when it
// throws nothing or something else.
std::string DictionaryFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const ZelkDictionaryException& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  // ADD_FAILURE records the failure but does not leave the function. The empty text returned next
  // differs from the expected messages, so the caller's comparison fails as well.
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// A field is written as [+-text-+] and an entry as |{+-fields-+}|. For the header a[+-b the inner
// [+ gains a plus, giving [+-a[++-b-+], so the inner bracket no longer reads as an opening marker.
TEST(ZelkDictionaryWriting, WritesMarkedEscapedEntriesAndParsesThemBack) {
  struct Case {
    const char* name;
    Pairs entries;
    std::string text;
  };
  const Case cases[] = {
      {"file offer",
       {{"Name", "report.txt"}, {"Size", "2048"}},
       "|{+-[+-Name-+][+-report.txt-+]-+}||{+-[+-Size-+][+-2048-+]-+}|"},
      {"field markers inside", {{"a[+-b", "c-+]d"}}, "|{+-[+-a[++-b-+][+-c-++]d-+]-+}|"},
      {"entry markers inside", {{"x", "|{+-y-+}|"}}, "|{+-[+-x-+][+-|{++-y-++}|-+]-+}|"},
      {"bare field markers", {{"-+]", "[+-"}}, "|{+-[+--++]-+][+-[++--+]-+}|"},
      {"plus run between brackets", {{"[+]", "|{+}|"}}, "|{+-[+-[+++]-+][+-|{+++}|-+]-+}|"},
      {"empty texts", {{"", ""}}, "|{+-[+--+][+--+]-+}|"},
      {"no entries", {}, ""},
      {"non-ASCII texts", {{"名字", "文件 ü.txt"}}, "|{+-[+-名字-+][+-文件 ü.txt-+]-+}|"},
  };
  for (const auto& c : cases) {
    // Each row is checked in both directions: the entries must write exactly this text, and the
    // text must parse back to the same entries.
    const ZelkDictionary record = RecordOf(c.entries);
    EXPECT_EQ(record.ToString(), c.text) << c.name;
    EXPECT_EQ(PairsOf(ZelkDictionary::ToList(c.text)), c.entries) << c.name;
  }
}

TEST(ZelkDictionaryWriting, TextConversionsAgreeWithToString) {
  const ZelkDictionary record("Name", "a+]b", "Size", "1");
  std::ostringstream stream;
  stream << record;
  EXPECT_EQ(static_cast<std::string>(record), record.ToString());
  EXPECT_EQ(stream.str(), record.ToString());
  std::ostringstream entryStream;
  // The first star yields the shared pointer and the second the entry, so this streams one entry
  // alone.
  entryStream << **record.begin();
  EXPECT_EQ(entryStream.str(), "|{+-[+-Name-+][+-a++]b-+]-+}|");
}

TEST(ZelkDictionaryWriting, EveryShortMarkerTextSurvivesTheRoundTrip) {
  // Every text of up to five characters over the marker alphabet, as header and as content.
  const std::string alphabet = "[]+-|{}x";
  std::vector<std::string> texts{""};
  // Each pass extends the texts of the previous length, which lie in [begin, end). The first pass
  // covers just the empty text and adds 8, the next covers [1, 9) and adds 64; in total there are
  // 37449 texts. The end is read before the inner loop because push_back keeps growing the vector.
  for (std::size_t begin = 0, length = 0; length < 5; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) {
        texts.push_back(texts[i] + c);
      }
    }
    begin = end;
  }
  // Uses ASSERT, which stops at the first bad text; one fault could otherwise report thousands of
  // failures.
  for (const std::string& text : texts) {
    const std::string escaped = detail::EscapeField(text);
    ASSERT_EQ(detail::UnescapeField(escaped), text) << text;
    // The two headers differ in length by one, so they are never equal and parsing does not refuse
    // the record as having a repeated header.
    const ZelkDictionary record("h" + text, text, text, "c" + text);
    // The parentheses around the expected value keep the macro from splitting it at the commas
    // inside the braces.
    ASSERT_EQ(PairsOf(ZelkDictionary::ToList(record.ToString())),
              (Pairs{{"h" + text, text}, {text, "c" + text}}))
        << text;
  }
}

// A plus is added on each side where a run touches a bracket, or a brace that has its bar. In [+]
// the opening step gives [++] and the closing step then gives [+++], while {+} has no bars and
// stays as it is.
TEST(ZelkDictionaryEscaping, StepsReplaceLeftToRightWithoutOverlap) {
  struct Case {
    const char* name;
    const char* field;
    const char* escaped;
  };
  const Case cases[] = {
      {"no plus sign", "a[b]c|{d}|", "a[b]c|{d}|"},
      {"plus signs away from brackets", "a+b++c", "a+b++c"},
      {"open bracket", "[+", "[++"},
      {"close bracket", "+]", "++]"},
      {"both brackets around one run", "[+]", "[+++]"},
      {"long run after bracket", "[+++x", "[++++x"},
      {"repeated openings", "[+[+", "[++[++"},
      {"repeated closings", "+]+]", "++]++]"},
      {"entry opening", "|{+", "|{++"},
      {"entry closing", "+}|", "++}|"},
      {"brace without bar", "{+}", "{+}"},
      {"all four", "[+|{+x+}|+]", "[++|{++x++}|++]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::EscapeField(c.field), c.escaped) << c.name;
    EXPECT_EQ(detail::UnescapeField(c.escaped), c.field) << c.name;
  }
}

// These inputs need not come from EscapeField. [++] and [+++] both shorten to [+], so un-escaping
// cannot be reversed for arbitrary text; the round trip holds only when starting from the plain
// field.
TEST(ZelkDictionaryEscaping, UnescapingShortensRunsOfTwoOrMore) {
  struct Case {
    const char* name;
    const char* field;
    const char* unescaped;
  };
  const Case cases[] = {
      {"single plus is kept", "[+x+]", "[+x+]"}, {"run of two between brackets", "[++]", "[+]"},
      {"run of three", "[+++]", "[+]"},          {"entry markers", "|{++}|", "|{+}|"},
      {"long runs", "[++++ ++++]", "[+++ +++]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::UnescapeField(c.field), c.unescaped) << c.name;
  }
}

// Cutting [+-a-+][+-b-+] at the field markers gives five parts: empty, a, empty, b, empty. The
// second and fourth are header and content, and the other three are dropped whatever they hold.
// One field gives three parts and three fields give seven, so those pieces yield no entry.
TEST(ZelkDictionaryParsing, KeepsPiecesOfExactlyFivePartsAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    Pairs entries;
  };
  // Markers need not pair up or stand in order, since they merely cut the text: a-+]b-+]c-+]d-+]e
  // also has five parts and yields b and d. Characters used by one marker are not available to the
  // next, so |{+-+] holds an entry marker followed by the text +].
  const Case cases[] = {
      {"plain text", "hello", {}},
      {"empty text", "", {}},
      {"three parts", "|{+-[+-a-+]-+}|", {}},
      {"seven parts", "|{+-[+-a-+][+-b-+][+-c-+]-+}|", {}},
      {"no entry markers", "[+-a-+][+-b-+]", {{"a", "b"}}},
      {"no closing marker", "|{+-[+-a-+][+-b-+]", {{"a", "b"}}},
      {"text between fields dropped", "|{+-x[+-a-+]y[+-b-+]z-+}|", {{"a", "b"}}},
      {"junk between entries",
       "|{+-[+-a-+][+-b-+]-+}|junk|{+-[+-c-+][+-d-+]-+}|",
       {{"a", "b"}, {"c", "d"}}},
      {"closing markers alone cut", "a-+]b-+]c-+]d-+]e", {{"b", "d"}}},
      {"un-escaping applies to any field text", "[+-a[++b-+][+-c-+]", {{"a[+b", "c"}}},
      {"reversed entry markers", "-+}|[+-a-+][+-b-+]|{+-", {{"a", "b"}}},
      {"empty fields", "|{+-[+--+][+--+]-+}|", {{"", ""}}},
      {"marker characters taken by an earlier marker", "|{+-+][+-b-+][+-c-+]", {{"b", "c"}}},
      {"incomplete marker inside a field", "[+-a-+-+][+-b-+]", {{"a-+", "b"}}},
      {"incomplete marker at the end", "[+-a-+][+-b-+]-+}", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairsOf(ZelkDictionary::ToList(c.text)), c.entries) << c.name;
    // The string_view selects the parsing constructor, which must find the same entries as ToList.
    const ZelkDictionary record(std::string_view(c.text));
    EXPECT_EQ(PairsOf({record.begin(), record.end()}), c.entries) << c.name;
  }
}

TEST(ZelkDictionaryParsing, RefusesARepeatedHeaderAfterReadingTheWholeText) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Headers are compared after un-escaping. In the last row a++]x shortens to a+]x, while a+]x has
  // a single plus and stays, so the two collide.
  const Case cases[] = {
      {"two entries", "|{+-[+-a-+][+-b-+]-+}||{+-[+-a-+][+-c-+]-+}|"},
      {"far apart, after skipped pieces", "[+-k-+][+-1-+]|{+-x-+}|y|{+-[+-k-+][+-2-+]-+}|"},
      {"empty headers", "|{+-[+--+][+-1-+]-+}||{+-[+--+][+-2-+]-+}|"},
      {"equal only after un-escaping", "|{+-[+-a++]x-+][+-1-+]-+}||{+-[+-a+]x-+][+-2-+]-+}|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DictionaryFailure([&] { ZelkDictionary::ToList(c.text); }), kParseDuplicate)
        << c.name;
    EXPECT_EQ(DictionaryFailure([&] { ZelkDictionary record{std::string_view(c.text)}; }),
              kParseDuplicate)
        << c.name;
  }
}

TEST(ZelkDictionaryParsing, FindsARepeatedHeaderAmongManyEntries) {
  ZelkDictionary record;
  for (int i = 0; i < 100; ++i) {
    record.Add(std::make_shared<ZelkEntry>("h" + std::to_string(i), "c"));
  }
  const std::string text = record.ToString();
  // Shows that the text parses before the extra entry is appended, so the failure below is due to
  // the repeated h57, which is neither the first nor the last header.
  EXPECT_EQ(ZelkDictionary::ToList(text).size(), 100u);
  EXPECT_EQ(
      DictionaryFailure([&] { ZelkDictionary::ToList(text + "|{+-[+-h57-+][+-again-+]-+}|"); }),
      kParseDuplicate);
}

// A list may repeat a header. Lookup then returns the first match, and the record can be written,
// but its text is refused when parsed.
TEST(ZelkDictionaryConstruction, BuildsFromHeaderContentListsWithoutChecking) {
  const ZelkDictionary record(std::vector<std::optional<std::string>>{"a", "1", "a", "2"});
  EXPECT_EQ(record.Count(), 2);
  EXPECT_EQ(record.Item("a"), "1");
  EXPECT_EQ(DictionaryFailure([&] { ZelkDictionary::ToList(record.ToString()); }), kParseDuplicate);

  EXPECT_EQ(ZelkDictionary(std::vector<std::optional<std::string>>{}).Count(), 0);
  EXPECT_EQ(ZelkDictionary(std::vector<std::optional<std::string>>{}).ToString(), "");
  EXPECT_EQ(ZelkDictionary("Name", std::string("x"), "Size", "5").ToString(),
            "|{+-[+-Name-+][+-x-+]-+}||{+-[+-Size-+][+-5-+]-+}|");
}

TEST(ZelkDictionaryConstruction, RefusesAnOddList) {
  EXPECT_EQ(DictionaryFailure([] {
              ZelkDictionary record(std::vector<std::optional<std::string>>{"a", "1", "b"});
            }),
            kOddList);
  // Separate arguments are held to the same rule as a vector: their number must be even.
  EXPECT_EQ(DictionaryFailure([] { ZelkDictionary record("a", "1", "b"); }), kOddList);
}

TEST(ZelkDictionaryLookups, CompareHeadersExactly) {
  const ZelkDictionary record(std::string_view("|{+-[+-Name-+][+-x-+]-+}|"));
  struct Case {
    const char* name;
    const char* header;
    bool contained;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"same header", "Name", true, "x"},
      {"other case", "name", false, std::nullopt},
      {"trailing blank", "Name ", false, std::nullopt},
      {"missing header", "Size", false, std::nullopt},
      {"empty header", "", false, std::nullopt},
  };
  // Item and the index operator give the same answer, and a missing header yields nullopt instead
  // of an exception.
  for (const auto& c : cases) {
    EXPECT_EQ(record.Contains(c.header), c.contained) << c.name;
    EXPECT_EQ(record.Item(c.header), c.content) << c.name;
    EXPECT_EQ(record[c.header], c.content) << c.name;
  }
}

TEST(ZelkDictionaryLookups, AbsentHeaderMatchesOnlyAnAbsentHeader) {
  const std::optional<std::string> absent;
  const ZelkDictionary withoutAbsent("a", "1");
  EXPECT_FALSE(withoutAbsent.Contains(absent));
  EXPECT_EQ(withoutAbsent.Item(absent), std::nullopt);

  // Holds three pairs: an empty header, an absent header, and b with absent content. Absent and
  // empty are different headers, so each must find its own entry.
  const ZelkDictionary withAbsent(
      std::vector<std::optional<std::string>>{"", "empty", absent, "none", "b", absent});
  EXPECT_EQ(withAbsent.Count(), 3);
  EXPECT_TRUE(withAbsent.Contains(absent));
  EXPECT_EQ(withAbsent.Item(absent), "none");
  EXPECT_EQ(withAbsent.Item(""), "empty");
  EXPECT_TRUE(withAbsent.Contains("b"));
  // The result is nullopt although b exists, because its content is absent. Contains is what tells
  // this from a missing header.
  EXPECT_EQ(withAbsent.Item("b"), std::nullopt);
  EXPECT_TRUE(withAbsent.Contains(std::optional<std::string>("b")));
}

TEST(ZelkDictionaryAdd, RefusesARepeatedHeaderAndAppendsANewOne) {
  ZelkDictionary record("a", "1");
  EXPECT_EQ(DictionaryFailure([&] { record.Add(std::make_shared<ZelkEntry>("a", "2")); }),
            kAddDuplicate);
  // A refused Add leaves the record as it was, with the old content still in place.
  EXPECT_EQ(record.Count(), 1);
  EXPECT_EQ(record.Item("a"), "1");

  const auto added = std::make_shared<ZelkEntry>("b", "2");
  record.Add(added);
  EXPECT_EQ(record.Count(), 2);
  std::vector<ZelkDictionary::Entry> seen(record.begin(), record.end());
  // Compares pointers: the record holds the very entry that was passed in, not a copy.
  EXPECT_EQ(seen.back(), added);
}

TEST(ZelkDictionaryAdd, RefusesASecondAbsentHeader) {
  ZelkDictionary record(std::vector<std::optional<std::string>>{std::nullopt, "1"});
  EXPECT_EQ(DictionaryFailure(
                [&] { record.Add(std::make_shared<ZelkEntry>(std::nullopt, std::string("2"))); }),
            kAddDuplicate);
  EXPECT_EQ(record.Count(), 1);
}

// Absent arguments raise std::invalid_argument, unlike repeated headers and odd lists, which raise
// the dictionary's own exception.
TEST(ZelkDictionaryAbsentValues, AreRefused) {
  ZelkDictionary record("a", "1");
  EXPECT_THROW(record.Add(nullptr), std::invalid_argument);
  EXPECT_EQ(record.Count(), 1);

  EXPECT_THROW(ZelkDictionary::ToList(std::optional<std::string>()), std::invalid_argument);
  EXPECT_THROW(ZelkDictionary{std::optional<std::string>()}, std::invalid_argument);
  EXPECT_EQ(ZelkDictionary::ToList(std::optional<std::string>("[+-a-+][+-b-+]")).size(), 1u);

  // Absent texts may be stored through a list. The failure comes when the record, or the entry
  // itself, is turned into text.
  const ZelkDictionary absentHeader(std::vector<std::optional<std::string>>{std::nullopt, "1"});
  const ZelkDictionary absentContent(std::vector<std::optional<std::string>>{"a", std::nullopt});
  EXPECT_THROW(absentHeader.ToString(), std::invalid_argument);
  EXPECT_THROW(absentContent.ToString(), std::invalid_argument);
  EXPECT_THROW((*absentContent.begin())->ToString(), std::invalid_argument);
}

TEST(ZelkDictionaryEnumeration, VisitsTheRecordsOwnEntriesInOrder) {
  ZelkDictionary record;
  std::vector<ZelkDictionary::Entry> added;
  // The headers are deliberately out of alphabetical order, so a sorted walk would fail the
  // comparison.
  for (const char* header : {"c", "a", "b"}) {
    added.push_back(std::make_shared<ZelkEntry>(header, "x"));
    record.Add(added.back());
  }
  std::vector<ZelkDictionary::Entry> visited;
  for (const auto& entry : record) {
    visited.push_back(entry);
  }
  EXPECT_EQ(visited, added);
}

TEST(ZelkDictionaryEnumeration, FailsAtTheNextStepAfterAnAdd) {
  struct Case {
    const char* name;
    int addAtVisit;
  };
  const Case cases[] = {{"first entry", 0}, {"middle entry", 1}, {"last entry", 2}};
  for (const auto& c : cases) {
    ZelkDictionary record("a", "1", "b", "2", "c", "3");
    int visits = 0;
    auto walk = [&] {
      for (auto it = record.begin(); it != record.end(); ++it) {
        // Compares the count before raising it, so 0 means during the first visit. If the walk
        // stops at the next step, the count ends at addAtVisit + 1.
        if (visits++ == c.addAtVisit) {
          record.Add(std::make_shared<ZelkEntry>("new", "4"));
        }
      }
    };
    // Adding during the last visit must throw too, rather than end the loop quietly or go on to
    // the new entry.
    EXPECT_THROW(walk(), std::logic_error) << c.name;
    EXPECT_EQ(visits, c.addAtVisit + 1) << c.name;
    // The Add itself succeeds; just the walk that was under way is invalid.
    EXPECT_EQ(record.Count(), 4) << c.name;
  }

  // A walk that starts after the Add is not affected.
  ZelkDictionary record("a", "1");
  record.Add(std::make_shared<ZelkEntry>("b", "2"));
  EXPECT_EQ(std::distance(record.begin(), record.end()), 2);
}

TEST(ZelkDictionaryCopyTo, CopiesTheRecordsOwnEntriesFromTheIndexOn) {
  const ZelkDictionary record("a", "1", "b", "2");
  std::vector<ZelkDictionary::Entry> array(4);
  // Two entries from index 1 fill slots 1 and 2 of four, and the slots on either side stay null.
  record.CopyTo(array, 1);
  EXPECT_EQ(array[0], nullptr);
  EXPECT_EQ(array[1], *record.begin());
  EXPECT_EQ(array[2], *std::next(record.begin()));
  EXPECT_EQ(array[3], nullptr);

  // Room for exactly the record's entries is enough, and so is an empty array for an empty record.
  std::vector<ZelkDictionary::Entry> exact(2);
  record.CopyTo(exact, 0);
  EXPECT_EQ(exact[1]->Header(), "b");

  std::vector<ZelkDictionary::Entry> none;
  ZelkDictionary().CopyTo(none, 0);
}

TEST(ZelkDictionaryCopyTo, FailsAndCopiesNothingWithoutRoom) {
  const ZelkDictionary record("a", "1", "b", "2");
  struct Case {
    const char* name;
    std::size_t arraySize;
    std::int32_t index;
    bool negative;
  };
  // A negative index is out of range, while too little room is an invalid argument. With two
  // entries, an array of 2 and index 1 leave one slot, which is one short.
  const Case cases[] = {
      {"negative index", 4, -1, true},
      {"smallest index", 4, std::numeric_limits<std::int32_t>::min(), true},
      {"one place short", 2, 1, false},
      {"array too small", 1, 0, false},
      {"index at the end", 2, 2, false},
      {"index past the end", 2, 5, false},
  };
  for (const auto& c : cases) {
    std::vector<ZelkDictionary::Entry> array(c.arraySize);
    if (c.negative) {
      EXPECT_THROW(record.CopyTo(array, c.index), std::out_of_range) << c.name;
    } else {
      EXPECT_THROW(record.CopyTo(array, c.index), std::invalid_argument) << c.name;
    }
    // The room has to be checked before the first entry is stored, or some slots would be filled
    // when the call throws.
    for (const auto& slot : array) {
      EXPECT_EQ(slot, nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace ft
