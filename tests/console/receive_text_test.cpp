// What a receiver shows of a peer's text and of the channel's failures.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/SafeText.h"
#include "tests/console/receive_test_support.h"

namespace ft::test {
namespace {

using Expected = std::vector<std::string>;

TEST(SafeText, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9b31m"
  // would be read as one oversized escape. The NUL row passes its length, since the string would
  // otherwise end at the NUL.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"Chinese", "文件传输", "文件传输"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"carriage return", "done\rfake", "done\\x0Dfake"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"first and last C0", std::string("\x01\x1f"), "\\x01\\x1F"},
      {"blank is no control", " ", " "},
      {"DEL", "a\x7f", "a\\x7F"},
      {"C1 CSI",
       "\xc2\x9b"
       "31m",
       "\\u009B31m"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009F"},
      {"next line U+0085", "\xc2\x85", "\\u0085"},
      {"no-break space after C1 stays", "\xc2\xa0", "\xc2\xa0"},
      {"e acute stays", "\xc3\xa9", "\xc3\xa9"},
      {"lone C1 byte becomes a replacement",
       "\x9b"
       "31m",
       "\xef\xbf\xbd"
       "31m"},
      {"cut sequence at the end", "a\xc2", "a\xef\xbf\xbd"},
      {"backslash stays", "a\\x1B", "a\\x1B"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeText(c.text), c.shown) << c.name;
}

// Inside one line, a peer's text also may not start a line of its own or turn the line's
// direction; everything SafeText escapes is escaped alike.
TEST(SafeInline, LineEndsAndBidirectionalControlsAlsoBecomeEscapes) {
  // One input goes through both functions: inLine is what SafeInline gives, inText what SafeText
  // gives. The two differ just for line feeds and the bidirectional controls.
  struct Case {
    const char* name;
    std::string text;
    std::string inLine;
    std::string inText;
  };
  // The escaped ranges are U+202A to U+202E and U+2066 to U+2069. The "neighbours" row holds the
  // code points directly outside both ranges, so a bound that is off by one fails there.
  const Case cases[] = {
      {"plain", "a.bin", "a.bin", "a.bin"},
      {"line feed", "a\n文件接收完成：b", "a\\x0A文件接收完成：b", "a\n文件接收完成：b"},
      {"carriage return", "a\rb", "a\\x0Db", "a\\x0Db"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"C0 and C1 as before", "\x1b\xc2\x9b", "\\x1B\\u009B", "\\x1B\\u009B"},
      {"right-to-left override", "a\u202eexe.txt", "a\\u202Eexe.txt", "a\u202eexe.txt"},
      {"first and last embedding", "\u202a\u202e", "\\u202A\\u202E", "\u202a\u202e"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069",
       "\u2066\u2067\u2068\u2069"},
      {"neighbours stay", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a",
       "\u2029\u202f\u2065\u206a"},
      {"marks that are no controls stay", "\u200e\u200f", "\u200e\u200f", "\u200e\u200f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeInline(c.text), c.inLine) << c.name;
    EXPECT_EQ(SafeText(c.text), c.inText) << c.name;
  }
}

class ReceiveTextTest : public ReceiveFixture {};

// A name is shown within a line the receiver composes, so its line feed, carriage return and
// direction override are escaped. A text message keeps its line feed. The escaping concerns the
// display alone; the file is stored under the raw name.
TEST_F(ReceiveTextTest, ANameCannotForgeALineOrTurnItsDirectionButATextKeepsItsLines) {
  Feeder feeder(Role::Server);
  const std::string name = "x\n文件接收完成：fake.bin (1 B)\r\u202egpj.exe";
  feeder.File(name, Filled(1, 'n'));
  feeder.Text("two\nlines");
  Drain(feeder);
  const std::string shown = "x\\x0A文件接收完成：fake.bin (1 B)\\x0D\\u202Egpj.exe";
  // Compares the whole output rather than Lines(), which would cut the text message at its own
  // line feed.
  EXPECT_EQ(Output(), "接收到文件传输请求：" + shown + " (1 B)\n接收中: 100.0000% (1 B/1 B)\n" +
                          "文件接收完成：" + shown + " (1 B)\n接收到文本消息：two\nlines\n");
  EXPECT_EQ(ReadFile("Download/" + name), Filled(1, 'n'));
}

TEST_F(ReceiveTextTest, APeersControlCharactersAreShownEscapedAndTheFileKeepsItsName) {
  Feeder feeder(Role::Client);
  feeder.Text("\x1b[31mred\x1b[0m");
  // The raw bytes are used for the file and the escaped form for the console, so the name is
  // checked in the request, in the completion and on disk.
  const std::string name = "evil\x1b]0;x\x07\xc2\x9b.bin";
  feeder.File(name, Filled(2, 'e'));
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文本消息：\\x1B[31mred\\x1B[0m",
                               "接收到文件传输请求：evil\\x1B]0;x\\x07\\u009B.bin (2 B)",
                               "接收中: 100.0000% (2 B/2 B) 2",
                               "文件接收完成：evil\\x1B]0;x\\x07\\u009B.bin (2 B)"}));
  EXPECT_EQ(ReadFile("Download/" + name), Filled(2, 'e'));
}

// The name contains the record format's own markers and has to come through both the building and
// the recognition of the offer. A text that merely begins with a marker holds no complete entry
// and is shown as a message.
TEST_F(ReceiveTextTest, TheMessageMarkersOfTheRecordFormatSurviveInANameAndAText) {
  Feeder feeder(Role::Server);
  const std::string name = "a[+-b|{+-.bin";
  feeder.File(name, Filled(1, 'm'));
  feeder.Text("|{+- not a record [+-");
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文件传输请求：a[+-b|{+-.bin (1 B)",
                               "接收中: 100.0000% (1 B/1 B)", "文件接收完成：a[+-b|{+-.bin (1 B)",
                               "接收到文本消息：|{+- not a record [+-"}));
  EXPECT_EQ(ReadFile("Download/" + name), Filled(1, 'm'));
}

// A null exception still prints a line, with nothing after the prefix. The message is escaped like
// a peer's text.
TEST_F(ReceiveTextTest, ErrorRecordsPrintTheExceptionsMessageOrThePrefixAlone) {
  for (const Role role : {Role::Client, Role::Server}) {
    // Both roles run inside one test and share the captured console, so the first role's lines
    // must go before the second is compared.
    ClearOutput();
    Feeder feeder(role);
    feeder.Error(std::make_shared<std::runtime_error>("服务器端接收数据时出现异常"));
    feeder.Error(nullptr);
    feeder.Error(std::make_shared<std::runtime_error>("line\x1b[2K"));
    Drain(feeder);
    EXPECT_EQ(Lines(), (Expected{"发生错误：服务器端接收数据时出现异常", "发生错误：",
                                 "发生错误：line\\x1B[2K"}))
        << RoleName(role);
  }
}

// The unknown record arrives between the offer and its only piece. It prints nothing, although the
// feeder gives it the text "x", and the reception still completes afterwards.
TEST_F(ReceiveTextTest, ARecordOfAnUnknownKindIsIgnored) {
  Feeder feeder(Role::Server);
  feeder.Text(Offer("k.bin", "1"));
  feeder.Kind(static_cast<BackMessageType>(7));
  feeder.Binary(Filled(1, 1), true);
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文件传输请求：k.bin (1 B)", "接收中: 100.0000% (1 B/1 B)",
                               "文件接收完成：k.bin (1 B)"}));
}

}  // namespace
}  // namespace ft::test
