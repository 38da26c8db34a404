// The receiving side's pure steps, without sockets: offer recognition, the readiness test,
// the percentage and the progress line.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "console/FileReceiver.h"
#include "format/NumberCulture.h"

namespace ft {
namespace {

// An offer needs both entries under exactly the names "Name" and "Size". Their order, further
// entries and text around them do not matter. Empty values still make an offer, so judging the
// values is left to later steps.
TEST(ReceiveSteps, RecognizesAnOfferByItsNameAndSizeHeaders) {
  struct Case {
    const char* name;
    // nullopt stands for a record that carries no text at all; like an empty text, it is no offer
    // and must not throw.
    std::optional<std::string> text;
    bool offer;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"blanks and line ends", " \t\r\n", false},
      {"ideographic space only", "\xe3\x80\x80", false},
      {"plain text", "hello", false},
      {"text with a marker but no entry", "|{+- hello", false},
      {"name alone", "|{+-[+-Name-+][+-a.txt-+]-+}|", false},
      {"size alone", "|{+-[+-Size-+][+-3-+]-+}|", false},
      {"headers differ in case", "|{+-[+-name-+][+-a.txt-+]-+}||{+-[+-size-+][+-3-+]-+}|", false},
      {"name and size", "|{+-[+-Name-+][+-a.txt-+]-+}||{+-[+-Size-+][+-3-+]-+}|", true},
      {"size before name", "|{+-[+-Size-+][+-3-+]-+}||{+-[+-Name-+][+-a.txt-+]-+}|", true},
      {"further entries and text around them",
       "x|{+-[+-Kind-+][+-file-+]-+}||{+-[+-Name-+][+-a-+]-+}|y|{+-[+-Size-+][+-1-+]-+}|z", true},
      {"an offer after blanks", "  |{+-[+-Name-+][+-a-+]-+}||{+-[+-Size-+][+-1-+]-+}|", true},
      {"empty name and size are still an offer", "|{+-[+-Name-+][+--+]-+}||{+-[+-Size-+][+--+]-+}|",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileReceiver::RecognizeOffer(c.text).has_value(), c.offer) << c.name;
  }
}

// The values come back character for character: the blanks around 12 survive. Whoever turns the
// size into a number therefore has to cope with them.
TEST(ReceiveSteps, AnOfferKeepsItsRecord) {
  const std::optional<ZelkDictionary> offer =
      FileReceiver::RecognizeOffer("|{+-[+-Name-+][+-a b.txt-+]-+}||{+-[+-Size-+][+- 12 -+]-+}|");
  // Stops the test here when there is no offer, because the next lines dereference it.
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Item("Name"), "a b.txt");
  EXPECT_EQ(offer->Item("Size"), " 12 ");
}

// A second "Name" makes recognition throw instead of answering "no offer", even though a size is
// present too. A caller must be ready for both outcomes. The type of the exception is left open.
TEST(ReceiveSteps, ARepeatedHeaderFailsTheRecognition) {
  EXPECT_ANY_THROW(FileReceiver::RecognizeOffer(
      "|{+-[+-Name-+][+-a-+]-+}||{+-[+-Name-+][+-b-+]-+}||{+-[+-Size-+][+-1-+]-+}|"));
}

// Except for "idle", each refused row departs from "all held" in a single field, so a failing row
// points at the one condition that was lost. Size 0 is ready, -1 is not.
TEST(ReceiveSteps, ReadyOnlyWithEveryConditionHeld) {
  struct Case {
    const char* name;
    FileReceiver::Readiness state;
    bool ready;
  };
  // The values are matched to the fields of Readiness by position. The last two are both bool, so
  // exchanging those fields in the struct would still compile here while the row names became
  // false.
  const Case cases[] = {
      {"all held", {true, "a.txt", 10, true, true}, true},
      {"empty file", {true, "a.txt", 0, true, true}, true},
      {"one byte", {true, "a.txt", 1, true, true}, true},
      {"no offer accepted", {false, "a.txt", 10, true, true}, false},
      {"empty name", {true, "", 10, true, true}, false},
      {"white space name", {true, " \t\xe3\x80\x80", 10, true, true}, false},
      {"size just below 0", {true, "a.txt", -1, true, true}, false},
      {"lowest size", {true, "a.txt", std::numeric_limits<std::int64_t>::min(), true, true}, false},
      {"no file open", {true, "a.txt", 10, false, true}, false},
      {"another connection", {true, "a.txt", 10, true, false}, false},
      {"idle", {false, "", 0, false, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileReceiver::IsReady(c.state), c.ready) << c.name;
}

// The result is length * 100 / fileSize in whole numbers: 2 of 3 gives 200 / 3 = 66, and 999 of
// 1000 gives 99. An empty file has no such quotient and counts as 100. Nothing caps the value, so
// 1500 of 1000 gives 150.
TEST(ReceiveSteps, PercentageTruncatesTowardZero) {
  struct Case {
    const char* name;
    std::int64_t length;
    std::int64_t fileSize;
    std::int64_t percent;
  };
  // The product length * 100 must fit into 64 bits. This is the greatest length for which it does;
  // one byte more would overflow.
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() / 100;
  const Case cases[] = {
      {"empty file", 0, 0, 100},
      {"nothing yet", 0, 1000, 0},
      {"just below one percent", 9, 1000, 0},
      {"one percent", 10, 1000, 1},
      {"a third", 1, 3, 33},
      {"two thirds, not rounded up", 2, 3, 66},
      {"one byte short", 999, 1000, 99},
      {"all of it", 1000, 1000, 100},
      {"one byte past", 1001, 1000, 100},
      {"half again past", 1500, 1000, 150},
      {"beyond 32 bits", std::int64_t{5} << 30, std::int64_t{10} << 30, 50},
      {"the largest length whose product fits", largest, largest, 100},
      {"one byte short of that", largest - 1, largest, 99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileReceiver::Percentage(c.length, c.fileSize), c.percent) << c.name;
  }
}

// The server's line ends at the parenthesis. The client's goes on with a blank and the size of the
// last piece, and keeps the blank when that size is absent. The four decimals are zeros because
// the percentage is already a whole number: 1024 of 1536 is 66.0000, not 66.6667.
TEST(ReceiveSteps, ProgressLineEndsByRoleAndTakesTheCulturesSeparator) {
  using Role = FileReceiver::Role;
  const NumberCulture comma(",", "-");
  struct Case {
    const char* name;
    Role role;
    std::int64_t length;
    std::int64_t fileSize;
    std::optional<std::size_t> pieceSize;
    // Held by reference, so a row must name a culture that outlives the table, as the two declared
    // outside it do.
    const NumberCulture& culture;
    const char* line;
  };
  const NumberCulture& invariant = NumberCulture::Invariant();
  // Sizes change to the next unit at 1024: 1000 stays "1000 B", while 1500 / 1024 = 1.4648 is
  // shown as "1.46 KB".
  const Case cases[] = {
      {"server, empty file", Role::Server, 0, 0, 0, invariant, "接收中: 100.0000% (0 B/0 B)"},
      {"client, empty file", Role::Client, 0, 0, 0, invariant, "接收中: 100.0000% (0 B/0 B) 0"},
      {"client, absent piece", Role::Client, 0, 0, std::nullopt, invariant,
       "接收中: 100.0000% (0 B/0 B) "},
      {"server, absent piece", Role::Server, 0, 10, std::nullopt, invariant,
       "接收中: 0.0000% (0 B/10 B)"},
      {"server, one byte short", Role::Server, 999, 1000, 999, invariant,
       "接收中: 99.0000% (999 B/1000 B)"},
      {"client, one unit of a unit and a half", Role::Client, 1024, 1536, 1024, invariant,
       "接收中: 66.0000% (1 KB/1.5 KB) 1024"},
      {"client, comma culture", Role::Client, 1536, 1536, 512, comma,
       "接收中: 100,0000% (1,5 KB/1,5 KB) 512"},
      {"server, past the size", Role::Server, 1500, 1000, 500, invariant,
       "接收中: 150.0000% (1.46 KB/1000 B)"},
      {"client, beyond 32 bits", Role::Client, std::int64_t{5} << 30, std::int64_t{10} << 30, 1024,
       invariant, "接收中: 50.0000% (5 GB/10 GB) 1024"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileReceiver::ProgressLine(c.role, c.length, c.fileSize, c.pieceSize, c.culture),
              c.line)
        << c.name;
  }
}

}  // namespace
}  // namespace ft
