// The roles' receiving against real peers: only the kept peer reaches the receiver, and a
// file ends with the connection it came on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "tests/console/test_support_console.h"
#include "tests/console/test_support_console_roles.h"
#include "tests/support/raw_peer.h"

namespace ft::test {
namespace {

const std::string NotReady = "未准备好接收文件或文件信息不完整，忽略二进制消息。";

// The file as the sender cuts it, from `from` up to `to`: frames of 1024 bytes, the
// first of the message binary, the rest continuations, a frame shorter than 1024 bytes
// (possibly empty) ending the message.
void SendFrames(RawWebSocket& peer, const std::string& content, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to || (at == to && to == content.size());) {
    const std::size_t count = std::min<std::size_t>(1024, content.size() - at);
    peer.SendFrame(at == 0 ? Opcode::Binary : Opcode::Continuation, count < 1024,
                   std::string_view(content).substr(at, count));
    at += count;
    if (count < 1024) break;
  }
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t CountStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.starts_with(prefix); }));
}

class ReceivePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseInvariantCulture();
    EnterScratchFolder();
  }

  ConsoleCapture& console = ConsoleCapture::Install();
};

// Third peers that connect during a transfer and send at once after their upgrade, as any
// client does: a binary frame, an offer of the kept file's name, and a record whose
// repeated header fails to parse. None of it may reach the kept file or the console.
TEST_F(ReceivePeersTest, AThirdPeerSendingRightAfterItsUpgradeNeitherReachesTheFileNorPrints) {
  TransportServer& role = StartedServerRole();
  auto kept = RawWebSocket::Connect(PortOf(role));
  ASSERT_TRUE(kept);
  console.WaitForLine(Connected);

  constexpr int Intruders = 3;
  const std::string content = PatternBytes(6 * 1024 * 1024 + 100);
  kept->SendText(OfferFor("kept.bin", content.size()));
  for (int i = 0; i < Intruders; ++i) {
    // Each intruder acts while the kept file is part-way through.
    SendFrames(*kept, content, content.size() / 4 * i / 1024 * 1024,
               content.size() / 4 * (i + 1) / 1024 * 1024);
    auto third = RawWebSocket::Connect(PortOf(role));
    ASSERT_TRUE(third);
    third->SendFrame(Opcode::Binary, true, "not yours");
    third->SendText(OfferFor("kept.bin", 9));
    third->SendText("|{+-[+-Name-+][+-x-+]-+}||{+-[+-Name-+][+-y-+]-+}||{+-[+-Size-+][+-1-+]-+}|");
    // The reply, then the close, which is answered.
    EXPECT_EQ(NextFrame(*third, "the third peer's reply").opcode, Opcode::Text);
    EXPECT_EQ(NextFrame(*third, "the third peer's close").opcode, Opcode::Close);
    third->AnswerClose();
    console.WaitForLine(Closed, static_cast<std::size_t>(i + 1));
  }
  SendFrames(*kept, content, content.size() / 4 * Intruders / 1024 * 1024, content.size());
  console.WaitForLine("文件接收完成：kept.bin (6 MB)");

  EXPECT_EQ(ReadWhole("Download/kept.bin"), content);
  const std::vector<std::string> lines = console.Lines();
  EXPECT_EQ(CountStartingWith(lines, "接收中: "), content.size() / 1024 + 1);
  std::vector<std::string> others;
  for (const std::string& line : lines) {
    if (!line.starts_with("接收中: ")) others.push_back(line);
  }
  std::vector<std::string> expected{"服务已启动！", Connected,
                                    "接收到文件传输请求：kept.bin (6 MB)"};
  for (int i = 0; i < Intruders; ++i) {
    expected.push_back(TurnedAway);
    expected.push_back(Closed);
  }
  expected.push_back("文件接收完成：kept.bin (6 MB)");
  ASSERT_GE(others.size(), 2u);
  others.erase(others.begin() + 1);  // the local address line
  EXPECT_EQ(others, expected);
}

// A peer's message that does not match the size its offer announced, and an offer whose
// size is below 0, over a real connection: never a completion line, never a byte past the
// size, and an existing file of a refused offer's name keeps its bytes.
TEST_F(ReceivePeersTest, MessagesThatDoNotMatchTheirSizeAndNegativeSizesAreNoSuccess) {
  struct Case {
    const char* name;
    std::string size;
    std::string sent;
    std::vector<std::string> lines;
    std::string kept;
  };
  const Case cases[] = {
      {"short",
       "100",
       "abcd",
       {"接收到文件传输请求：f.bin (100 B)", "接收中: 4.0000% (4 B/100 B)",
        "发生错误：message ended before the end of file \"f.bin\": 4 bytes received, 100 "
        "announced"},
       "abcd"},
      {"long",
       "3",
       "abcdefghij",
       {"接收到文件传输请求：f.bin (3 B)",
        "发生错误：message ran past the end of file \"f.bin\": 10 bytes received, 3 announced"},
       "abc"},
      {"below 0",
       "-1",
       "abcd",
       {"发生错误：invalid file size \"-1\": below 0", NotReady},
       "already here"},
  };
  TransportServer& role = StartedServerRole();
  auto peer = RawWebSocket::Connect(PortOf(role));
  ASSERT_TRUE(peer);
  console.WaitForLine(Connected);
  std::filesystem::create_directory("Download");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream existing("Download/f.bin", std::ios::binary | std::ios::trunc);
      existing << "already here";
    }
    const std::size_t from = console.Count();
    peer->SendText("|{+-[+-Name-+][+-f.bin-+]-+}||{+-[+-Size-+][+-" + c.size + "-+]-+}|");
    peer->SendFrame(Opcode::Binary, true, c.sent);
    // A text after them marks the end of what the role prints for the case.
    peer->SendText("next");
    console.WaitForLine("接收到文本消息：next", static_cast<std::size_t>(&c - cases + 1));
    std::vector<std::string> lines = console.LinesFrom(from);
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(ReadWhole("Download/f.bin"), c.kept);
  }
}

// One role's side of a connection that a peer can lose: how the first peer and the next
// one come, and the lines that the role prints for them.
struct Side {
  const char* name;
  bool listening;
  std::string connectedLine;
  std::string closedLine;
  std::string progressEnd;  // how a 1024-byte piece's progress line ends
};

void PrintTo(const Side& side, std::ostream* out) { *out << side.name; }

class LostPeerTest : public ReceivePeersTest, public ::testing::WithParamInterface<Side> {
 protected:
  // The role started and its first peer connected.
  std::unique_ptr<RawWebSocket> FirstPeer() {
    if (GetParam().listening) {
      TransportServer& role = StartedServerRole();
      port = PortOf(role);
      return NextPeer(1);
    }
    StartedClientRole(listener.Url());
    return NextPeer(1);
  }

  // The role's `count`th peer.
  std::unique_ptr<RawWebSocket> NextPeer(std::size_t count) {
    std::unique_ptr<RawWebSocket> peer =
        GetParam().listening ? RawWebSocket::Connect(port) : listener.Accept();
    console.WaitForLine(GetParam().connectedLine, count);
    return peer;
  }

  RawWebSocketListener listener;
  std::uint16_t port = 0;
};

// The kept peer vanishes in mid-file: the file keeps what arrived and is closed, one error
// line names it before the connection's close line, and the next peer's bare binary
// message finds the role idle instead of being appended.
TEST_P(LostPeerTest, AFileEndsWithItsConnectionAndTheNextPeersBareBinaryIsIgnored) {
  const Side& side = GetParam();
  std::unique_ptr<RawWebSocket> first = FirstPeer();
  ASSERT_TRUE(first);
  const std::size_t from = console.Count();
  const std::string content = PatternBytes(10 * 1024);
  first->SendText(OfferFor("lost.bin", content.size()));
  SendFrames(*first, content, 0, 2048);
  console.WaitForCount(from + 3);
  first->Abort();
  console.WaitForLine(side.closedLine);

  std::unique_ptr<RawWebSocket> next = NextPeer(2);
  ASSERT_TRUE(next);
  next->SendFrame(Opcode::Binary, true, "stray");
  console.WaitForLine(NotReady);

  std::vector<std::string> lines = console.LinesFrom(from);
  // The channel's own report of the failed connection, where it makes one, comes first.
  const auto failure =
      std::find(lines.begin(), lines.end(), "发生错误：与客户端端通讯期间发生异常");
  if (side.listening) {
    ASSERT_NE(failure, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_LT(failure - lines.begin(),
              std::find(lines.begin(), lines.end(), side.closedLine) - lines.begin())
        << "the failed connection's error line came after its close line";
    lines.erase(failure);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "接收到文件传输请求：lost.bin (10 KB)",
                       "接收中: 10.0000% (1 KB/10 KB" + side.progressEnd,
                       "接收中: 20.0000% (2 KB/10 KB" + side.progressEnd,
                       "发生错误：connection ended before the end of file \"lost.bin\": 2048 bytes "
                       "received, 10240 announced",
                       side.closedLine, side.connectedLine, NotReady}));
  EXPECT_EQ(ReadWhole("Download/lost.bin"), content.substr(0, 2048));
}

INSTANTIATE_TEST_SUITE_P(Roles, LostPeerTest,
                         ::testing::Values(Side{"Listening", true, Connected, Closed, ")"},
                                           Side{"Connecting", false, ClientConnected, ClientClosed,
                                                ") 1024"}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ft::test
