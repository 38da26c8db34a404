// Receiving a file's binary message: progress lines, completion, and what happens when
// the pieces do not match the offer.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/TargetFile.h"
#include "format/FileExtension.h"
#include "tests/console/receive_test_support.h"

namespace ft::test {
namespace {

using Expected = std::vector<std::string>;

// Printed once for each binary piece that finds no reception in progress.
const char kNotReady[] = "未准备好接收文件或文件信息不完整，忽略二进制消息。";

// The feeder ends a message with the first frame shorter than 1024 bytes, so 2048 bytes become
// 1024, 1024 and an empty one. The empty frame prints 100 percent a second time. Completion waits
// for the end of the message and not for the last byte.
TEST_P(ReceiveRoleTest, TwoKilobytesInThreeFramesGiveFiveLinesAndTheExactFile) {
  const Role role = GetParam();
  Feeder feeder(role);
  const Bytes content = Pattern(2048);
  feeder.File("a.bin", content);
  Drain(feeder);

  EXPECT_EQ(
      Lines(),
      (Expected{"接收到文件传输请求：a.bin (2 KB)", Progress(role, "50.0000", "1 KB/2 KB", 1024),
                Progress(role, "100.0000", "2 KB/2 KB", 1024),
                Progress(role, "100.0000", "2 KB/2 KB", 0), "文件接收完成：a.bin (2 KB)"}));
  EXPECT_EQ(ReadFile("Download/a.bin"), content);
}

TEST_P(ReceiveRoleTest, PiecesAroundTheBufferSizeArriveWhole) {
  // Sizes next to the 4096-byte write buffer, where a piece fills it exactly, overflows
  // it or bypasses it.
  const Role role = GetParam();
  Feeder feeder(role);
  const std::vector<std::size_t> pieces = {1, 4095, 4096, 1, 8191, 0, 3000, 2000, 5000, 7};
  std::int64_t total = 0;
  // The announced size is summed from the list, so the offer always matches the pieces. The size
  // in the last expected line is written out and has to follow any change to the list.
  for (std::size_t piece : pieces) total += static_cast<std::int64_t>(piece);
  feeder.Text(Offer("pieces.bin", std::to_string(total)));
  Bytes expected;
  unsigned seed = 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Bytes piece = Pattern(pieces[i], seed++);
    expected.insert(expected.end(), piece.begin(), piece.end());
    // Only the last piece ends the message. The empty piece in the middle of the list must
    // therefore not be taken for the end.
    feeder.Binary(piece, i + 1 == pieces.size());
  }
  Drain(feeder);
  EXPECT_EQ(ReadFile("Download/pieces.bin"), expected);
  // The pieces add up to 26391 bytes, and 26391 / 1024 = 25.772, shown with two decimals.
  EXPECT_EQ(Lines().back(), "文件接收完成：pieces.bin (25.77 KB)");
}

// 1000 bytes fit into one short frame, which carries all the data and the end flag together. One
// progress line appears, and the bytes must be on disk when the file is closed.
TEST_P(ReceiveRoleTest, APieceThatEndsTheMessageWithBytesIsWrittenBeforeTheCompletion) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.File("small.txt", Filled(1000, 'z'));
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文件传输请求：small.txt (1000 B)",
                               Progress(role, "100.0000", "1000 B/1000 B", 1000),
                               "文件接收完成：small.txt (1000 B)"}));
  EXPECT_EQ(ReadFile("Download/small.txt"), Filled(1000, 'z'));
}

// Only exactly the announced bytes are a received file: a message that ends short or runs
// past its size gets the error line with both counts, the file keeps what arrived up to
// its size, and the role is idle afterwards.
TEST_P(ReceiveRoleTest, AMessageThatEndsShortOrRunsPastItsSizeIsNoSuccess) {
  const Role role = GetParam();
  struct Piece {
    std::size_t count;
    bool end;
  };
  // Each case gives the announced size, the pieces and what has to be left behind. The error
  // replaces the progress line of a piece that crosses the size, but comes after that of a piece
  // that ends the message short.
  struct Case {
    const char* name;
    const char* size;
    std::vector<Piece> pieces;
    std::vector<std::string> progress;  // the lines between the request and the error
    std::string error;
    // The number of leading content bytes that must be in the file afterwards.
    std::size_t kept;
    bool restIgnored;  // a piece after the error finds the role idle
  };
  const std::string shortEnd = "发生错误：message ended before the end of file \"f.bin\": ";
  const std::string pastEnd = "发生错误：message ran past the end of file \"f.bin\": ";
  // The error counts the whole offending piece, while the file takes only the part that fits. With
  // 1024 announced, 1000 and then 100 bytes report 1100 received, and 24 of the 100 are written.
  // The error comes at once, without waiting for the end of the message, so the remaining piece of
  // 50 finds the role idle.
  const Case cases[] = {
      {"4 of 100",
       "100",
       {{4, true}},
       {Progress(role, "4.0000", "4 B/100 B", 4)},
       shortEnd + "4 bytes received, 100 announced",
       4,
       false},
      {"half, then an empty end",
       "2048",
       {{1024, false}, {0, true}},
       {Progress(role, "50.0000", "1 KB/2 KB", 1024), Progress(role, "50.0000", "1 KB/2 KB", 0)},
       shortEnd + "1024 bytes received, 2048 announced",
       1024,
       false},
      {"10 for 3 in one piece",
       "3",
       {{10, true}},
       {},
       pastEnd + "10 bytes received, 3 announced",
       3,
       false},
      {"past the size in the last piece",
       "1024",
       {{1024, false}, {512, true}},
       {Progress(role, "100.0000", "1 KB/1 KB", 1024)},
       pastEnd + "1536 bytes received, 1024 announced",
       1024,
       false},
      {"past the size with more to come",
       "1024",
       {{1000, false}, {100, false}, {50, true}},
       {Progress(role, "97.0000", "1000 B/1 KB", 1000)},
       pastEnd + "1100 bytes received, 1024 announced",
       1024,
       true},
      {"bytes for an empty file",
       "0",
       {{5, true}},
       {},
       pastEnd + "5 bytes received, 0 announced",
       0,
       false},
  };
  // The cases share one folder and one file name. After the case that keeps 1024 bytes comes one
  // that keeps 3, so a file not emptied by its new offer would show up here.
  for (const Case& c : cases) {
    ClearOutput();
    Feeder feeder(role);
    feeder.Text(Offer("f.bin", c.size));
    // Has to be at least as long as the pieces of any case together, the longest being 1536 bytes;
    // the iterators below would otherwise run past its end.
    const Bytes content = Pattern(2048);
    std::size_t at = 0;
    for (const Piece& piece : c.pieces) {
      feeder.Binary(Bytes(content.begin() + at, content.begin() + at + piece.count), piece.end);
      at += piece.count;
    }
    // One more piece after every case: it must be ignored, which shows that the error ended the
    // reception.
    feeder.Binary(Filled(1, 1), true);
    Drain(feeder);

    Expected expected{"接收到文件传输请求：f.bin (" +
                      FileExtension::FileSize(std::stoll(c.size), NumberCulture::Invariant()) +
                      ")"};
    expected.insert(expected.end(), c.progress.begin(), c.progress.end());
    expected.push_back(c.error);
    // The order matters: first the line for the rest of the message, then the one for the extra
    // piece.
    if (c.restIgnored) expected.push_back(kNotReady);
    expected.push_back(kNotReady);
    EXPECT_EQ(Lines(), expected) << c.name;
    EXPECT_EQ(ReadFile("Download/f.bin"), Bytes(content.begin(), content.begin() + c.kept))
        << c.name;
  }
}

// Three pieces of one byte give 100 / 3 = 33, 200 / 3 = 66 and 300 / 3 = 100. Rounding would show
// 67 in the second line.
TEST_P(ReceiveRoleTest, PercentagesAreTruncatedNotRounded) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("third.bin", "3"));
  feeder.Binary(Filled(1, 0), false);
  feeder.Binary(Filled(1, 0), false);
  feeder.Binary(Filled(1, 0), true);
  Drain(feeder);
  const auto lines = Lines();
  // Must stop the test on a mismatch, because the lines are then accessed by index.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], Progress(role, "33.0000", "1 B/3 B", 1));
  EXPECT_EQ(lines[2], Progress(role, "66.0000", "2 B/3 B", 1));
  EXPECT_EQ(lines[3], Progress(role, "100.0000", "3 B/3 B", 1));
}

// The feeder sends a single empty frame with the end flag. Zero of zero bytes counts as 100
// percent, and the file must exist although nothing was ever written to it.
TEST_P(ReceiveRoleTest, AnEmptyFileArrivesAsAnEmptyFile) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.File("empty.txt", Bytes{});
  Drain(feeder);
  EXPECT_EQ(Lines(),
            (Expected{"接收到文件传输请求：empty.txt (0 B)",
                      Progress(role, "100.0000", "0 B/0 B", 0), "文件接收完成：empty.txt (0 B)"}));
  EXPECT_EQ(ReadFile("Download/empty.txt"), Bytes{});
}

// No file of a negative size can arrive: the offer is refused before anything is opened,
// so an existing file of that name keeps its bytes.
TEST_P(ReceiveRoleTest, ANegativeSizeIsRefusedBeforeAnyFileIsTouched) {
  const Role role = GetParam();
  // The last value is the lowest 64-bit number: it parses as a size and is refused for being below
  // 0, not for being out of range.
  for (const char* size : {"-1", "-5", "-9223372036854775808"}) {
    ClearOutput();
    std::filesystem::create_directories("Download");
    { std::ofstream("Download/neg.bin", std::ios::binary) << "keep me"; }
    Feeder feeder(role);
    feeder.Text(Offer("neg.bin", size));
    // After the refusal both pieces find the role idle, one line each. The following transfer
    // shows that a refused offer does not block the next one.
    feeder.Binary(Filled(3, 1), false);
    feeder.Binary(Filled(2, 1), true);
    feeder.File("next.bin", Filled(10, 7));
    Drain(feeder);
    EXPECT_EQ(
        Lines(),
        (Expected{std::string("发生错误：invalid file size \"") + size + "\": below 0", kNotReady,
                  kNotReady, "接收到文件传输请求：next.bin (10 B)",
                  Progress(role, "100.0000", "10 B/10 B", 10), "文件接收完成：next.bin (10 B)"}))
        << size;
    const Bytes kept{'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    EXPECT_EQ(ReadFile("Download/neg.bin"), kept) << size;
    EXPECT_EQ(ReadFile("Download/next.bin"), Filled(10, 7));
  }
}

// A piece without a byte array is reported like the others. Ignored pieces must leave the disk
// alone, so not even the download folder appears.
TEST_P(ReceiveRoleTest, StrayPiecesWhileIdleAreIgnoredOneLineEach) {
  Feeder feeder(GetParam());
  feeder.Binary(Filled(1024, 1), false);
  feeder.Binary(std::nullopt, false);
  feeder.Binary(Filled(10, 1), true);
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{kNotReady, kNotReady, kNotReady}));
  EXPECT_FALSE(std::filesystem::exists("Download"));
}

// Completion returns the role to idle. A late piece must neither reopen the finished file nor add
// to it.
TEST_P(ReceiveRoleTest, PiecesAfterACompletedReceptionAreIgnored) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.File("done.bin", Filled(5, 5));
  feeder.Binary(Filled(5, 6), true);
  Drain(feeder);
  EXPECT_EQ(Lines().back(), kNotReady);
  EXPECT_EQ(ReadFile("Download/done.bin"), Filled(5, 5));
}

// An absent byte array is not the same as an empty one: the client's line shows no count instead
// of 0. The end flag of such a piece still holds, so the last one completes the file.
TEST_P(ReceiveRoleTest, APieceWithoutAByteArrayAppendsNothing) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("x.bin", "4"));
  feeder.Binary(Filled(2, 9), false);
  feeder.Binary(std::nullopt, false);
  feeder.Binary(Filled(2, 9), false);
  feeder.Binary(std::nullopt, true);
  Drain(feeder);
  EXPECT_EQ(
      Lines(),
      (Expected{"接收到文件传输请求：x.bin (4 B)", Progress(role, "50.0000", "2 B/4 B", 2),
                // The client's line ends in the blank alone.
                Progress(role, "50.0000", "2 B/4 B", std::nullopt),
                Progress(role, "100.0000", "4 B/4 B", 2),
                Progress(role, "100.0000", "4 B/4 B", std::nullopt), "文件接收完成：x.bin (4 B)"}));
  EXPECT_EQ(ReadFile("Download/x.bin"), Filled(4, 9));
}

// The abandoned transfer gets no error line; the new offer simply takes its place. The first file
// keeps 1024 + 476 = 1500 bytes, which is 15 percent of 10000 and 1500 / 1024 = 1.46 KB.
TEST_P(ReceiveRoleTest, ANewOfferOfAnotherNameClosesTheEarlierFileWithWhatItHas) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("first.bin", "10000"));
  // Less than the write buffer: the bytes reach the file only when it is closed.
  feeder.Binary(Filled(1024, 'A'), false);
  feeder.Binary(Filled(476, 'A'), false);
  feeder.File("second.bin", Filled(3, 'B'));
  Drain(feeder);
  EXPECT_EQ(Lines(),
            (Expected{"接收到文件传输请求：first.bin (9.77 KB)",
                      Progress(role, "10.0000", "1 KB/9.77 KB", 1024),
                      Progress(role, "15.0000", "1.46 KB/9.77 KB", 476),
                      "接收到文件传输请求：second.bin (3 B)",
                      Progress(role, "100.0000", "3 B/3 B", 3), "文件接收完成：second.bin (3 B)"}));
  EXPECT_EQ(ReadFile("Download/first.bin"), Filled(1500, 'A'));
  EXPECT_EQ(ReadFile("Download/second.bin"), Filled(3, 'B'));
}

// The second offer counts from 0 again: its first frame reads 50 percent, not 100. The seven lines
// are two from the abandoned transfer and five from the complete one.
TEST_P(ReceiveRoleTest, ANewOfferOfTheSameNameStartsFromAnEmptyFile) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("same.bin", "2048"));
  feeder.Binary(Filled(1024, 'A'), false);
  feeder.File("same.bin", Filled(2048, 'B'));
  Drain(feeder);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "接收到文件传输请求：same.bin (2 KB)");
  EXPECT_EQ(lines[3], Progress(role, "50.0000", "1 KB/2 KB", 1024));
  EXPECT_EQ(ReadFile("Download/same.bin"), Filled(2048, 'B'));
}

// The text speaks of a failed transfer, but its wording has no effect: text and error records are
// only printed. The byte count goes on from 1024, so the next frame reaches 100 percent.
TEST_P(ReceiveRoleTest, ATextOrAnErrorInMidReceptionLeavesTheReceptionGoingOn) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("b.bin", "2048"));
  feeder.Binary(Filled(1024, 1), false);
  feeder.Text("文件传输失败，请稍后重试");
  feeder.Error(std::make_shared<std::runtime_error>("boom"));
  feeder.Binary(Filled(1024, 2), false);
  feeder.Binary(Bytes{}, true);
  Drain(feeder);
  EXPECT_EQ(
      Lines(),
      (Expected{"接收到文件传输请求：b.bin (2 KB)", Progress(role, "50.0000", "1 KB/2 KB", 1024),
                "接收到文本消息：文件传输失败，请稍后重试", "发生错误：boom",
                Progress(role, "100.0000", "2 KB/2 KB", 1024),
                Progress(role, "100.0000", "2 KB/2 KB", 0), "文件接收完成：b.bin (2 KB)"}));
}

TEST_P(ReceiveRoleTest, AnExistingFileIsReplaced) {
  Feeder feeder(GetParam());
  std::filesystem::create_directory("Download");
  // The stream is a temporary that is closed at the end of this statement, so the 5000 bytes are
  // in the file before the transfer starts. Three bytes must then be all that is left, with no old
  // tail.
  std::ofstream("Download/old.txt", std::ios::binary) << std::string(5000, 'x');
  feeder.File("old.txt", Filled(3, 'n'));
  Drain(feeder);
  EXPECT_EQ(ReadFile("Download/old.txt"), Filled(3, 'n'));
}

// The culture serves in both directions. The offered size is read with "#" as a leading sign and
// blanks on either side, and the printed numbers take the comma: 1536 / 1024 is "1,5 KB".
TEST_P(ReceiveRoleTest, SizesAndPercentagesFollowTheGivenCulture) {
  const Role role = GetParam();
  Feeder feeder(role, NumberCulture(",", "~", "#"));
  feeder.Text(Offer("c.bin", " #1536 "));
  feeder.Binary(Filled(1024, 1), false);
  feeder.Binary(Filled(512, 1), true);
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文件传输请求：c.bin (1,5 KB)",
                               Progress(role, "66,0000", "1 KB/1,5 KB", 1024),
                               Progress(role, "100,0000", "1,5 KB/1,5 KB", 512),
                               "文件接收完成：c.bin (1,5 KB)"}));
}

// A failed write ends this one reception: it prints the reason once, the remaining frames are
// ignored, and the next offer works as usual.
TEST_P(ReceiveRoleTest, AFileThatCannotBeWrittenEndsItsReceptionWithTheReason) {
  // Files may grow to one write buffer only: the first flush succeeds, the second fails.
  const Role role = GetParam();
  constexpr std::size_t kPerBuffer = TargetFile::BufferSize / 1024;  // frames
  // Two and a half buffers, so frames are still to come after the second flush. With a 4096-byte
  // buffer this is 4 * 5 / 2 = 10 frames.
  constexpr std::size_t kFrames = kPerBuffer * 5 / 2;
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the whole process and for every file it writes. Growing a file beyond it
  // raises SIGXFSZ, which ends the process by default; with the signal ignored, the write fails
  // with "File too large" instead.
  const rlimit limit{TargetFile::BufferSize, TargetFile::BufferSize};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Feeder feeder(role);
  feeder.Text(Offer("big.bin", std::to_string(kFrames * 1024)));
  for (std::size_t i = 0; i < kFrames; ++i) feeder.Binary(Filled(1024, 1), false);
  // The message's end is a separate empty piece. It arrives after the failure and is ignored like
  // the frames before it.
  feeder.Binary(Bytes{}, true);
  feeder.File("fits.bin", Filled(100, 2));
  Drain(feeder);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &unlimited);

  // The request, a progress line for each frame before the failing flush, the error, the
  // rest of the message (its end included) found idle, and the next file.
  const std::size_t failing = 2 * kPerBuffer;
  const auto lines = Lines();
  // With 10 frames and the 8th failing: 1 request, 7 progress lines, 1 error, 3 ignored pieces
  // (frames 9 and 10 and the end) and 3 lines for the next file, 15 in all.
  ASSERT_EQ(lines.size(), 1 + (failing - 1) + 1 + (kFrames - failing + 1) + 3);
  const std::size_t before = failing - 1;
  // The last progress line before the error: 7 of 10 frames give 700 / 10 = 70 percent.
  EXPECT_EQ(lines[before],
            Progress(role,
                     FormatF4(static_cast<std::int64_t>(before * 100 / kFrames),
                              NumberCulture::Invariant()),
                     std::to_string(before) + " KB/" + std::to_string(kFrames) + " KB", 1024));
  EXPECT_EQ(lines[failing], "发生错误：cannot write file \"Download/big.bin\": File too large");
  for (std::size_t i = failing + 1; i < lines.size() - 3; ++i) EXPECT_EQ(lines[i], kNotReady) << i;
  EXPECT_EQ(lines[lines.size() - 3], "接收到文件传输请求：fits.bin (100 B)");
  EXPECT_EQ(lines.back(), "文件接收完成：fits.bin (100 B)");
  // The first buffer was written before the failure and stays: the partial file is neither removed
  // nor emptied.
  EXPECT_EQ(ReadFile("Download/big.bin")->size(), TargetFile::BufferSize);
  EXPECT_EQ(ReadFile("Download/fits.bin"), Filled(100, 2));
}

// Every TEST_P above runs once for each role. The role's name becomes part of the test's name,
// where gtest accepts only letters, digits and underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(Roles, ReceiveRoleTest, ::testing::Values(Role::Client, Role::Server),
                         [](const auto& param) { return RoleName(param.param); });

}  // namespace
}  // namespace ft::test
