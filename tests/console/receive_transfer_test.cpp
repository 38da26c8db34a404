// Receiving a file's binary message: progress lines, completion, and what happens when
// the pieces do not match the offer.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/console/receive_test_support.h"

namespace ft::testing {
namespace {

using Expected = std::vector<std::string>;

const char kNotReady[] = "未准备好接收文件或文件信息不完整，忽略二进制消息。";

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
  for (std::size_t piece : pieces) total += static_cast<std::int64_t>(piece);
  feeder.Text(Offer("pieces.bin", std::to_string(total)));
  Bytes expected;
  unsigned seed = 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Bytes piece = Pattern(pieces[i], seed++);
    expected.insert(expected.end(), piece.begin(), piece.end());
    feeder.Binary(piece, i + 1 == pieces.size());
  }
  Drain(feeder);
  EXPECT_EQ(ReadFile("Download/pieces.bin"), expected);
  EXPECT_EQ(Lines().back(), "文件接收完成：pieces.bin (25.77 KB)");
}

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

TEST_P(ReceiveRoleTest, FewerOrMoreBytesThanAnnouncedCompleteAtTheMessagesEnd) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("short.bin", "2048"));
  feeder.Binary(Filled(1024, 1), false);
  feeder.Binary(Bytes{}, true);
  feeder.Text(Offer("long.bin", "1024"));
  feeder.Binary(Filled(1024, 2), false);
  feeder.Binary(Filled(512, 3), true);
  Drain(feeder);

  EXPECT_EQ(
      Lines(),
      (Expected{
          "接收到文件传输请求：short.bin (2 KB)", Progress(role, "50.0000", "1 KB/2 KB", 1024),
          Progress(role, "50.0000", "1 KB/2 KB", 0), "文件接收完成：short.bin (2 KB)",
          "接收到文件传输请求：long.bin (1 KB)", Progress(role, "100.0000", "1 KB/1 KB", 1024),
          Progress(role, "150.0000", "1.5 KB/1 KB", 512), "文件接收完成：long.bin (1 KB)"}));
  EXPECT_EQ(ReadFile("Download/short.bin")->size(), 1024u);
  EXPECT_EQ(ReadFile("Download/long.bin")->size(), 1536u);
}

TEST_P(ReceiveRoleTest, PercentagesAreTruncatedNotRounded) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("third.bin", "3"));
  feeder.Binary(Filled(1, 0), false);
  feeder.Binary(Filled(1, 0), false);
  feeder.Binary(Filled(1, 0), true);
  Drain(feeder);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], Progress(role, "33.0000", "1 B/3 B", 1));
  EXPECT_EQ(lines[2], Progress(role, "66.0000", "2 B/3 B", 1));
  EXPECT_EQ(lines[3], Progress(role, "100.0000", "3 B/3 B", 1));
}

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

TEST_P(ReceiveRoleTest, ANegativeSizeCreatesTheFileButIgnoresEveryPiece) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("neg.bin", "-5"));
  feeder.Binary(Filled(3, 1), false);
  feeder.Binary(Filled(2, 1), true);
  // The role stays receiving with its file open until the next offer replaces it.
  feeder.File("next.bin", Filled(10, 7));
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{"接收到文件传输请求：neg.bin (-5 B)", kNotReady, kNotReady,
                               "接收到文件传输请求：next.bin (10 B)",
                               Progress(role, "100.0000", "10 B/10 B", 10),
                               "文件接收完成：next.bin (10 B)"}));
  EXPECT_EQ(ReadFile("Download/neg.bin"), Bytes{});
  EXPECT_EQ(ReadFile("Download/next.bin"), Filled(10, 7));
}

TEST_P(ReceiveRoleTest, StrayPiecesWhileIdleAreIgnoredOneLineEach) {
  Feeder feeder(GetParam());
  feeder.Binary(Filled(1024, 1), false);
  feeder.Binary(std::nullopt, false);
  feeder.Binary(Filled(10, 1), true);
  Drain(feeder);
  EXPECT_EQ(Lines(), (Expected{kNotReady, kNotReady, kNotReady}));
  EXPECT_FALSE(std::filesystem::exists("Download"));
}

TEST_P(ReceiveRoleTest, PiecesAfterACompletedReceptionAreIgnored) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.File("done.bin", Filled(5, 5));
  feeder.Binary(Filled(5, 6), true);
  Drain(feeder);
  EXPECT_EQ(Lines().back(), kNotReady);
  EXPECT_EQ(ReadFile("Download/done.bin"), Filled(5, 5));
}

TEST_P(ReceiveRoleTest, APieceWithoutAByteArrayAppendsNothing) {
  const Role role = GetParam();
  Feeder feeder(role);
  feeder.Text(Offer("x.bin", "4"));
  feeder.Binary(Filled(2, 9), false);
  feeder.Binary(std::nullopt, false);
  feeder.Binary(std::nullopt, true);
  Drain(feeder);
  EXPECT_EQ(
      Lines(),
      (Expected{"接收到文件传输请求：x.bin (4 B)", Progress(role, "50.0000", "2 B/4 B", 2),
                // The client's line ends in the blank alone.
                Progress(role, "50.0000", "2 B/4 B", std::nullopt),
                Progress(role, "50.0000", "2 B/4 B", std::nullopt), "文件接收完成：x.bin (4 B)"}));
  EXPECT_EQ(ReadFile("Download/x.bin"), Filled(2, 9));
}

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
  std::ofstream("Download/old.txt", std::ios::binary) << std::string(5000, 'x');
  feeder.File("old.txt", Filled(3, 'n'));
  Drain(feeder);
  EXPECT_EQ(ReadFile("Download/old.txt"), Filled(3, 'n'));
}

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

TEST_P(ReceiveRoleTest, AFileThatCannotBeWrittenEndsItsReceptionWithTheReason) {
  // Files may grow to one write buffer only: the first flush succeeds, the second fails.
  const Role role = GetParam();
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Feeder feeder(role);
  feeder.Text(Offer("big.bin", "10240"));
  for (int i = 0; i < 10; ++i) feeder.Binary(Filled(1024, 1), false);
  feeder.Binary(Bytes{}, true);
  feeder.File("fits.bin", Filled(100, 2));
  Drain(feeder);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &unlimited);

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[7], Progress(role, "70.0000", "7 KB/10 KB", 1024));
  EXPECT_EQ(lines[8], "发生错误：cannot write file \"Download/big.bin\": File too large");
  // The rest of the message, its end included, finds the role idle.
  EXPECT_EQ(std::vector(lines.begin() + 9, lines.begin() + 12),
            (Expected{kNotReady, kNotReady, kNotReady}));
  EXPECT_EQ(lines[12], "接收到文件传输请求：fits.bin (100 B)");
  EXPECT_EQ(lines[14], "文件接收完成：fits.bin (100 B)");
  EXPECT_EQ(ReadFile("Download/big.bin")->size(), 4096u);
  EXPECT_EQ(ReadFile("Download/fits.bin"), Filled(100, 2));
}

INSTANTIATE_TEST_SUITE_P(Roles, ReceiveRoleTest, ::testing::Values(Role::Client, Role::Server),
                         [](const auto& param) { return RoleName(param.param); });

}  // namespace
}  // namespace ft::testing
