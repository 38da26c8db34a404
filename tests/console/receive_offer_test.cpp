// Recognising and accepting a file offer: which texts are offers, how "Size" is read,
// where the file is created, and what a peer's name may not do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/SafeText.h"
#include "tests/console/receive_test_support.h"

namespace ft::test {
namespace {

using Expected = std::vector<std::string>;

// Printed for a binary message that comes while no reception is open. The tests below feed a stray
// binary message after a refused text and look for this line, which proves that the text left the
// role idle.
const char kNotReady[] = "未准备好接收文件或文件信息不完整，忽略二进制消息。";

// One entry in the record's text form; header and content hold no marker sequences.
std::string Entry(const std::string& header, const std::string& content) {
  // Two bracketed parts inside one pair of bars: Entry("Size", "3") gives
  // |{+-[+-Size-+][+-3-+]-+}|. Entries are simply put one after another, so two neighbours meet as
  // "}||{".
  return "|{+-[+-" + header + "-+][+-" + content + "-+]-+}|";
}

class ReceiveOfferTest : public ReceiveFixture {};

// An offer needs both headers, spelled exactly "Name" and "Size" and each inside an entry.
// Anything less is printed as an ordinary text.
TEST_F(ReceiveOfferTest, TextsThatAreNoOfferArePrintedAndChangeNothing) {
  struct Case {
    const char* name;
    // Optional so that an absent text can be told from an empty one when fed. Both print the bare
    // prefix, hence value_or("") in the expected line.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"empty", ""},
      {"blanks", "   "},
      {"ideographic space", "\u3000"},
      {"plain text", "hello"},
      {"no entries, only markers", "|{+--+}|"},
      {"only Name", Entry("Name", "a.bin")},
      {"only Size", Entry("Size", "10")},
      {"headers differ in case", Entry("name", "a.bin") + Entry("size", "10")},
      {"Name and Size outside entries", "Name a.bin Size 10"},
  };
  for (const Role role : {Role::Client, Role::Server}) {
    for (const Case& c : cases) {
      ClearOutput();
      // A new receiver for each case, so that no state left by one text can decide how the next is
      // handled.
      Feeder feeder(role);
      feeder.Text(c.text);
      feeder.Binary(Filled(1, 1), true);
      // Records are handled by the time they have been fed, but their lines go through the
      // console's queue, so the output is read after draining.
      Drain(feeder);
      EXPECT_EQ(Output(), "接收到文本消息：" + c.text.value_or("") + "\n" + kNotReady + "\n")
          << c.name << " / " << RoleName(role);
    }
  }
  // A text that is no offer does not even create the folder, unlike an offer that fails on its
  // size.
  EXPECT_FALSE(std::filesystem::exists("Download"));
}

TEST_F(ReceiveOfferTest, WhiteSpaceThatIsNoControlCharacterIsShownAsItIs) {
  // Tab and line feed pass unchanged; a carriage return could overwrite the line.
  Feeder feeder(Role::Server);
  feeder.Text(" \t\n");
  feeder.Text("\r");
  Drain(feeder);
  // The first text brings its own line feed and the console adds another, hence the two in a row.
  // The carriage return appears as the four visible characters \x0D.
  EXPECT_EQ(Output(), "接收到文本消息： \t\n\n接收到文本消息：\\x0D\n");
}

TEST_F(ReceiveOfferTest, FurtherEntriesAndTextAroundThemPlayNoPart) {
  Feeder feeder(Role::Client);
  // Size stands before Name here, with an unknown header between them, so neither the order nor
  // the neighbours of the two entries may matter.
  feeder.Text("before" + Entry("Size", "3") + "between" + Entry("Kind", "x") +
              Entry("Name", "order.bin") + "after");
  feeder.Binary(Filled(3, 3), true);
  Drain(feeder);
  // The front line is enough for the offer; the progress and completion lines follow it.
  EXPECT_EQ(Lines().front(), "接收到文件传输请求：order.bin (3 B)");
  EXPECT_EQ(ReadFile("Download/order.bin"), Filled(3, 3));
}

// Surrounding white space, a leading sign and leading zeros are tolerated. The largest value is
// 2^63 - 1 bytes, just under 8388608 TB, and the display rounds it up to that. Minus zero passes
// because its value is not below 0.
TEST_F(ReceiveOfferTest, SizeTextsThatAreAccepted) {
  struct Case {
    const char* name;
    const char* size;
    const char* shown;
  };
  const Case cases[] = {
      {"digits", "2048", "2 KB"},
      {"blanks around", "  2048  ", "2 KB"},
      {"tab, line ends, form feed around", "\t\r\n\v\f2048\f\v\n\r\t", "2 KB"},
      {"plus sign", "+2048", "2 KB"},
      {"blanks and plus sign", " +2048 ", "2 KB"},
      {"leading zeros", "0002048", "2 KB"},
      {"minus zero", "-0", "0 B"},
      {"largest", "9223372036854775807", "8388608 TB"},
  };
  // One receiver: each offer replaces the reception of the one before, closing its file.
  Feeder feeder(Role::Client);
  for (const Case& c : cases) {
    ClearOutput();
    feeder.Text(Offer("s.bin", c.size));
    Drain(feeder);
    // Exactly one line per offer: replacing an unfinished reception prints nothing about the one
    // it replaces.
    EXPECT_EQ(Lines(), (Expected{std::string("接收到文件传输请求：s.bin (") + c.shown + ")"}))
        << c.name;
  }
}

TEST_F(ReceiveOfferTest, SizeTextsThatFailLeaveTheRoleIdle) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because one case holds a NUL that a C string would end
    // at. That case passes its length of 3 explicitly.
    std::string size;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blanks only", "   "},
      {"letters", "12ab"},
      {"hexadecimal", "0x10"},
      {"group separator", "1,024"},
      {"decimal point", "1.0"},
      {"exponent", "1e3"},
      {"two signs", "+-1"},
      {"blank inside", "1 024"},
      {"blank after the sign", "+ 1"},
      {"no-break space around", "\u00a01\u00a0"},
      {"full-width digits", "\uff11"},
      {"one above the largest", "9223372036854775808"},
      {"one below the smallest", "-9223372036854775809"},
      {"far too large", "99999999999999999999999"},
      {"NUL after the digits", std::string("12\0", 3)},
  };
  for (const Role role : {Role::Client, Role::Server}) {
    for (const Case& c : cases) {
      ClearOutput();
      Feeder feeder(role);
      feeder.Text(Offer("bad.bin", c.size));
      feeder.Binary(Filled(1, 1), true);
      Drain(feeder);
      // The message quotes the size through SafeInline, so a NUL or another control character in
      // the peer's text reaches the terminal in visible form.
      EXPECT_EQ(Lines(), (Expected{"发生错误：invalid file size \"" + SafeInline(c.size) +
                                       "\": not a signed 64-bit decimal integer",
                                   kNotReady}))
          << c.name << " / " << RoleName(role);
    }
  }
  // The folder is made before the size is read; no file is.
  EXPECT_EQ(DownloadNames(), Expected{});
}

// The first file stands at 1024 of 2048 bytes when the bad offer comes. The next 1024 bytes would
// complete it if its reception were still open; instead they are ignored, the file keeps its first
// half, and the third offer works as usual.
TEST_F(ReceiveOfferTest, AFailedOfferAbandonsAReceptionInProgressAndTheNextRecordIsHandled) {
  Feeder feeder(Role::Server);
  feeder.Text(Offer("first.bin", "2048"));
  feeder.Binary(Filled(1024, 1), false);
  feeder.Text(Offer("second.bin", "lots"));
  feeder.Binary(Filled(1024, 1), true);
  feeder.File("third.bin", Filled(7, 3));
  Drain(feeder);
  EXPECT_EQ(Lines(),
            (Expected{"接收到文件传输请求：first.bin (2 KB)", "接收中: 50.0000% (1 KB/2 KB)",
                      "发生错误：invalid file size \"lots\": not a signed 64-bit "
                      "decimal integer",
                      kNotReady, "接收到文件传输请求：third.bin (7 B)",
                      "接收中: 100.0000% (7 B/7 B)", "文件接收完成：third.bin (7 B)"}));
  EXPECT_EQ(ReadFile("Download/first.bin"), Filled(1024, 1));
  EXPECT_EQ(ReadFile("Download/third.bin"), Filled(7, 3));
}

TEST_F(ReceiveOfferTest, ARepeatedHeaderIsAFailureNotAText) {
  Feeder feeder(Role::Client);
  feeder.Text(Offer("a.bin", "1") + Entry("Name", "b.bin"));
  feeder.Binary(Filled(1, 1), true);
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"发生错误：Header的值应唯一", kNotReady}));
  // The repeated header is found while the entries are being read, before any folder is made.
  EXPECT_FALSE(std::filesystem::exists("Download"));
}

// Both slash and backslash count as separators, although a backslash is an ordinary character in a
// Linux file name. Dots are refused only when they are the whole component, so "..x.." and "..."
// are valid names, and blanks are kept.
TEST_F(ReceiveOfferTest, OnlyTheFinalComponentOfTheNameIsUsedAndTheLinesShowItAsReceived) {
  struct Case {
    const char* name;
    const char* offered;
    const char* created;
  };
  const Case cases[] = {
      {"folders with slashes", "dir/sub/a.txt", "a.txt"},
      {"backslash and parent", "..\\a.txt", "a.txt"},
      {"two levels up", "../../x", "x"},
      {"two levels up, backslashes", "..\\..\\x", "x"},
      {"absolute", "/etc/x", "x"},
      {"drive letter", "C:\\Windows\\x", "x"},
      {"mixed separators", "a\\b/c\\d", "d"},
      {"dots inside a name", "..x..", "..x.."},
      {"three dots", "...", "..."},
      {"blanks", " a b ", " a b "},
      {"Chinese", "目录/文件.txt", "文件.txt"},
  };
  for (const Case& c : cases) {
    ClearOutput();
    Feeder feeder(Role::Client);
    feeder.File(c.offered, Filled(4, 'q'));
    Drain(feeder);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], std::string("接收到文件传输请求：") + c.offered + " (4 B)") << c.name;
    EXPECT_EQ(lines[2], std::string("文件接收完成：") + c.offered + " (4 B)") << c.name;
    EXPECT_EQ(DownloadNames(), Expected{c.created}) << c.name;
    EXPECT_EQ(ReadFile(std::filesystem::path("Download") / c.created), Filled(4, 'q')) << c.name;
    // Clears the folder so that the next case's listing can hold just its own file; several cases
    // create the same name.
    std::filesystem::remove_all("Download");
  }
  // Nothing reached the working directory's parents.
  EXPECT_FALSE(std::filesystem::exists(work_.parent_path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(directory_ / "x"));
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(ReceiveOfferTest, NamesThatCannotBeAFileAreFailures) {
  struct Case {
    const char* label;
    std::string offered;
    std::string message;
  };
  // Passes the checks on the name itself and fails when the file is opened, since Linux file
  // systems usually limit a component to 255 bytes. The other cases are refused before that.
  const std::string tooLong(2000, 'n');
  const Case cases[] = {
      {"empty", "", "invalid file name \"\": nothing after the last separator"},
      {"a folder path", "dir/", "invalid file name \"dir/\": nothing after the last separator"},
      {"a folder path, backslash", "dir\\",
       "invalid file name \"dir\\\": nothing after the last separator"},
      {"dot", ".", "invalid file name \".\": names a folder"},
      {"dot dot", "..", "invalid file name \"..\": names a folder"},
      {"dot dot after a folder", "a/..", "invalid file name \"a/..\": names a folder"},
      {"NUL inside", std::string("a\0b", 3),
       "invalid file name \"a\\x00b\": holds a NUL character"},
      {"too long", tooLong, "cannot create file \"Download/" + tooLong + "\": File name too long"},
  };
  for (const Role role : {Role::Client, Role::Server}) {
    for (const Case& c : cases) {
      ClearOutput();
      Feeder feeder(role);
      feeder.Text(Offer(c.offered, "1"));
      feeder.Binary(Filled(1, 1), true);
      Drain(feeder);
      EXPECT_EQ(Lines(), (Expected{"发生错误：" + c.message, kNotReady}))
          << c.label << " / " << RoleName(role);
    }
  }
  EXPECT_EQ(DownloadNames(), Expected{});
}

TEST_F(ReceiveOfferTest, ALinkPlantedInTheFolderIsNotFollowed) {
  std::filesystem::create_directory("Download");
  std::ofstream("outside.txt") << "keep";
  // The target is relative to the link's own folder, so it leads from Download back to outside.txt
  // in the working directory.
  std::filesystem::create_symlink("../outside.txt", "Download/link.txt");
  Feeder feeder(Role::Client);
  feeder.File("link.txt", Filled(3, 'x'));
  Drain(feeder);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // This is the system's text for ELOOP, which open gives for a final symbolic link under
  // O_NOFOLLOW. The check below that "keep" survives shows that the target was neither truncated
  // nor written.
  EXPECT_EQ(
      lines[0],
      "发生错误：cannot create file \"Download/link.txt\": Too many levels of symbolic links");
  std::ifstream in("outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(ReceiveOfferTest, WhatStandsInTheWayOfTheFileOrTheFolderIsReported) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    const char* offered;
    std::string message;
  };
  const Case cases[] = {
      {"a file named Download", [] { std::ofstream("Download") << "x"; }, "a.bin",
       "cannot create folder \"Download\": Not a directory"},
      {"a folder of the file's name", [] { std::filesystem::create_directories("Download/sub"); },
       "sub", "cannot create file \"Download/sub\": Is a directory"},
      {"a FIFO of the file's name",
       [] {
         std::filesystem::create_directory("Download");
         // A fatal assertion returns from this lambda alone, not from the test, so the case would
         // go on and fail at its expected line.
         ASSERT_EQ(::mkfifo("Download/pipe", 0600), 0);
       },
       "pipe", "cannot create file \"Download/pipe\": No such device or address"},
  };
  for (const Case& c : cases) {
    ClearOutput();
    // Removes what the case before left, be it a file or a folder, so that each obstacle stands
    // alone.
    std::filesystem::remove_all("Download");
    c.prepare();
    Feeder feeder(Role::Server);
    feeder.Text(Offer(c.offered, "1"));
    feeder.Binary(Filled(1, 1), true);
    Drain(feeder);
    EXPECT_EQ(Lines(), (Expected{"发生错误：" + c.message, kNotReady})) << c.label;
  }
}

// The second receiver must fail without harming the first one's file, which is still open and
// empty at that moment. The first then writes its two bytes and completes.
TEST_F(ReceiveOfferTest, AFileThatAnotherOpenerHoldsIsNotShared) {
  std::filesystem::create_directory("Download");
  Feeder first(Role::Client);
  Feeder second(Role::Server);
  first.Text(Offer("shared.bin", "2"));
  Drain(first);
  second.Text(Offer("shared.bin", "2"));
  Drain(second);
  first.Binary(Bytes{'o', 'k'}, true);
  Drain(first);
  const auto lines = Lines();
  // Both receivers print to one console: the first's offer, the second's failure, then the first's
  // progress and completion.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "发生错误：cannot create file \"Download/shared.bin\" (held by another program): "
            "Resource temporarily unavailable");
  EXPECT_EQ(ReadFile("Download/shared.bin"), (Bytes{'o', 'k'}));
}

// The relative path is resolved anew for each offer, not once when the receiver is made, so a
// change of directory between two files moves the second.
TEST_F(ReceiveOfferTest, TheFolderIsTheOneUnderTheWorkingDirectoryWhenTheRecordIsHandled) {
  Feeder feeder(Role::Client);
  feeder.File("one.bin", Filled(1, 1));
  Drain(feeder);
  std::filesystem::create_directory("elsewhere");
  std::filesystem::current_path("elsewhere");
  feeder.File("two.bin", Filled(1, 2));
  Drain(feeder);
  // Back to the start before the checks, whose paths are relative too.
  std::filesystem::current_path(work_);
  EXPECT_EQ(DownloadNames(), Expected{"one.bin"});
  EXPECT_TRUE(std::filesystem::exists("elsewhere/Download/two.bin"));
}

// The cut at 1024 falls inside the 1100-character name, so neither piece holds both complete
// entries. Pieces are not joined: each is printed as a text of its own.
TEST_F(ReceiveOfferTest, AnOfferLongerThanOneReceiveArrivesInPiecesAndStartsNothing) {
  const std::string offer = Offer(std::string(1100, 'L') + ".bin", "10");
  ASSERT_GT(offer.size(), 1024u);
  Feeder feeder(Role::Client);
  feeder.Text(offer.substr(0, 1024));
  feeder.Text(offer.substr(1024));
  feeder.Binary(Filled(10, 1), true);
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文本消息：" + offer.substr(0, 1024),
                               "接收到文本消息：" + offer.substr(1024), kNotReady}));
  EXPECT_FALSE(std::filesystem::exists("Download"));
}

TEST_F(ReceiveOfferTest, CreatedFilesGetTheUsualPermissions) {
  // Fixes the mask so that the result does not depend on the caller's environment: 0666 without
  // 022 is 0644. The mask belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  const mode_t previous = ::umask(022);
  Feeder feeder(Role::Client);
  feeder.File("mode.bin", Filled(1, 1));
  Drain(feeder);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat("Download/mode.bin", &status), 0);
  // Masking with 07777 drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so
  // these must be clear as well.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace ft::test
