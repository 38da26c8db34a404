// The two transfer roles against raw WebSocket peers on 127.0.0.1: their start and
// connection lines, and the listening role's one-peer rule.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "tests/console/test_support_console.h"
#include "tests/console/test_support_console_roles.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_peer.h"

namespace ft::test {
namespace {

const std::string ClosedWithoutPeer = "与127.0.0.1的连接已关闭，但当前没有活动连接。";
const std::string TurnAwayReply = "当前已与其他客户端建立连接，请稍后重试。";

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseInvariantCulture();
    folder = EnterScratchFolder();
  }

  // A raw peer of `role`, once the role has printed its `count`th connection line; none
  // (and a failed test) when the connect fails.
  std::unique_ptr<RawWebSocket> ConnectPeer(TransportServer& role, std::size_t count = 1) {
    auto peer = RawWebSocket::Connect(PortOf(role));
    if (peer) console.WaitForLine(Connected, count);
    return peer;
  }

  ConsoleCapture& console = ConsoleCapture::Install();
  std::filesystem::path folder;
};

// The offer that a transfer of `bytes` bytes from `name` begins with, as a peer sees it.
void ExpectTransferArrives(RawWebSocket& peer, const std::string& name, std::size_t bytes) {
  const Frame offer = NextFrame(peer, "the offer");
  EXPECT_EQ(offer.opcode, Opcode::Text);
  EXPECT_EQ(offer.payload, OfferFor(name, bytes));
  const Frame data = NextFrame(peer, "the file's data");
  EXPECT_EQ(data.opcode, Opcode::Binary);
  EXPECT_TRUE(data.fin);
  EXPECT_EQ(data.payload.size(), bytes);
}

TEST_F(RolesTest, ConstructingEitherRoleNeitherListensConnectsNorPrints) {
  const std::uint16_t serverPort = FreePort();
  RawWebSocketListener listener;
  KeepForProcess(
      std::make_shared<TransportServer>("http://127.0.0.1:" + std::to_string(serverPort) + "/"));
  KeepForProcess(std::make_shared<TransportClient>(listener.Url()));

  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "the listening role listens before it is started";
  ::close(probe);
  EXPECT_FALSE(listener.HasPendingConnection(300ms))
      << "the connecting role connects before it is started";
  EXPECT_EQ(console.Count(), 0u);
}

TEST_F(RolesTest, StartPrintsBothStartLinesBeforeItReturns) {
  TransportServer& role = KeepForProcess(std::make_shared<TransportServer>("http://127.0.0.1:0/"));
  role.StartServer();
  EXPECT_EQ(console.Lines(),
            (std::vector<std::string>{"服务已启动！",
                                      "本地IP地址：" + TransportServer::GetLocalIpAddress()}));
}

TEST_F(RolesTest, StartThatCannotListenPrintsNothingAndFailsItsTask) {
  RawWebSocketListener occupant;
  TransportServer& role = KeepForProcess(std::make_shared<TransportServer>(
      "http://127.0.0.1:" + std::to_string(occupant.Port()) + "/"));
  Task<void> running = role.StartServer();
  EXPECT_TRUE(running.IsFaulted());
  EXPECT_EQ(console.Count(), 0u);
}

// The host's own name is replaced inside a UTS namespace of this test's thread, so
// that the resolver's answers are known. Needs the right to make one.
TEST_F(RolesTest, LocalAddressIsTheFirstIpv4AddressOfTheHostName) {
  if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no UTS namespace: " << std::strerror(errno);
  struct Case {
    const char* name;
    const char* hostName;
    const char* expected;
  };
  const Case cases[] = {
      {"an IPv4 literal", "127.0.0.2", "127.0.0.2"},
      {"a name from the hosts file", "localhost", "127.0.0.1"},
      {"IPv6 only", "::1", ""},
      {"a name that does not resolve", "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::sethostname(c.hostName, std::strlen(c.hostName)), 0) << c.name;
    EXPECT_EQ(TransportServer::GetLocalIpAddress(), c.expected) << c.name;
  }
}

TEST_F(RolesTest, StartLineShowsNothingAfterTheColonWhenTheLookUpFindsNoAddress) {
  if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no UTS namespace: " << std::strerror(errno);
  ASSERT_EQ(::sethostname("", 0), 0);
  TransportServer& role = StartedServerRole();
  EXPECT_EQ(console.Lines(), (std::vector<std::string>{"服务已启动！", "本地IP地址："}));
  // The failed look-up cost the role nothing: it still accepts.
  auto peer = ConnectPeer(role);
  ASSERT_TRUE(peer);
}

TEST_F(RolesTest, FirstConnectionBecomesThePeer) {
  TransportServer& role = StartedServerRole();
  EXPECT_EQ(CurrentClientOf(role), nullptr);
  auto peer = ConnectPeer(role);
  ASSERT_TRUE(peer);
  EXPECT_NE(CurrentClientOf(role), nullptr);
}

TEST_F(RolesTest, SecondConnectionIsTurnedAwayWhileTheFirstStaysThePeer) {
  TransportServer& role = StartedServerRole();
  auto first = ConnectPeer(role);
  ASSERT_TRUE(first);
  const auto kept = CurrentClientOf(role);

  auto second = RawWebSocket::Connect(PortOf(role));
  ASSERT_TRUE(second);
  const Frame reply = NextFrame(*second, "the turned-away connection's reply");
  EXPECT_EQ(reply.opcode, Opcode::Text);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.payload, TurnAwayReply);
  const Frame close = NextFrame(*second, "the turned-away connection's close");
  EXPECT_EQ(close.opcode, Opcode::Close);
  EXPECT_EQ(close.CloseCode(), 1000);
  EXPECT_EQ(console.CountOf(TurnedAway), 1u);

  // Its close is the turned-away connection's own and leaves the peer in place.
  second->AnswerClose();
  console.WaitForLine(Closed);
  EXPECT_EQ(CurrentClientOf(role), kept);

  WriteFile("a.txt", PatternBytes(10));
  AwaitEnd(role.SendFile("a.txt"), "the send");
  ExpectTransferArrives(*first, "a.txt", 10);
  EXPECT_EQ(console.CountOf("文件传输完成！"), 1u);
}

TEST_F(RolesTest, AfterTheKeptPeerClosesTheNextConnectionBecomesThePeer) {
  TransportServer& role = StartedServerRole();
  auto first = ConnectPeer(role);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->CloseHandshake());
  console.WaitForLine(Closed);
  EXPECT_EQ(CurrentClientOf(role), nullptr);

  WriteFile("a.txt", PatternBytes(10));
  AwaitEnd(role.SendFile("a.txt"), "the send");
  EXPECT_EQ(console.CountOf("当前没有活动连接，无法传输文件！"), 1u);

  auto next = ConnectPeer(role, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(console.CountOf(TurnedAway), 0u);
  AwaitEnd(role.SendFile("a.txt"), "the send");
  ExpectTransferArrives(*next, "a.txt", 10);
}

TEST_F(RolesTest, CloseWhileNoPeerIsKeptSaysSo) {
  TransportServer& role = StartedServerRole();
  auto first = ConnectPeer(role);
  ASSERT_TRUE(first);
  auto second = RawWebSocket::Connect(PortOf(role));
  ASSERT_TRUE(second);
  console.WaitForLine(TurnedAway);
  // The turned-away connection holds back its answer to the close until the kept peer
  // has gone.
  NextFrame(*second, "the turned-away connection's reply");
  ASSERT_EQ(NextFrame(*second, "the turned-away connection's close").opcode, Opcode::Close);

  ASSERT_TRUE(first->CloseHandshake());
  console.WaitForLine(Closed);
  second->AnswerClose();
  console.WaitForLine(ClosedWithoutPeer);
  EXPECT_EQ(CurrentClientOf(role), nullptr);
}

TEST_F(RolesTest, AbruptLossOfTheKeptPeerFreesTheRole) {
  TransportServer& role = StartedServerRole();
  auto first = ConnectPeer(role);
  ASSERT_TRUE(first);
  first->Abort();
  console.WaitForLine(Closed);
  EXPECT_EQ(CurrentClientOf(role), nullptr);
  auto next = ConnectPeer(role, 2);
  ASSERT_TRUE(next);
}

// Turned-away connections come and go from several threads at once while one peer is
// kept: none of their closes may clear it.
TEST_F(RolesTest, ConcurrentTurnedAwayConnectionsNeverDisturbTheKeptPeer) {
  TransportServer& role = StartedServerRole();
  auto kept = ConnectPeer(role);
  ASSERT_TRUE(kept);
  const auto keptRecord = CurrentClientOf(role);

  constexpr int Threads = 8;
  constexpr int Rounds = 6;
  std::vector<std::thread> threads;
  std::atomic<int> handshakes{0};
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < Rounds; ++r) {
        auto other = RawWebSocket::Connect(PortOf(role));
        if (!other) return;
        if (r % 2 == 0) {
          if (other->CloseHandshake()) ++handshakes;
        } else {
          other->Abort();
          ++handshakes;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(handshakes.load(), Threads * Rounds);
  console.WaitForLine(Closed, Threads * Rounds);
  EXPECT_EQ(console.CountOf(TurnedAway), static_cast<std::size_t>(Threads * Rounds));
  EXPECT_EQ(CurrentClientOf(role), keptRecord);

  WriteFile("a.txt", PatternBytes(3));
  AwaitEnd(role.SendFile("a.txt"), "the send");
  ExpectTransferArrives(*kept, "a.txt", 3);
}

// Connections without a kept peer race for the role from several threads: whichever is
// kept, once all have closed the role holds none, and it takes the next one.
TEST_F(RolesTest, ConcurrentConnectionsNeverLeaveAClosedPeerBehind) {
  TransportServer& role = StartedServerRole();
  constexpr int Threads = 8;
  constexpr int Rounds = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < Rounds; ++r) {
        auto peer = RawWebSocket::Connect(PortOf(role));
        if (!peer) return;
        if (r % 2 == 0) {
          peer->CloseHandshake();
        } else {
          peer->Abort();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::size_t total = Threads * Rounds;
  const auto count = [](const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  };
  console.WaitUntil(
      [&](const std::vector<std::string>& lines) {
        return count(lines, Connected) + count(lines, TurnedAway) == total &&
               count(lines, Closed) + count(lines, ClosedWithoutPeer) == total;
      },
      "the report of every connection and close");
  EXPECT_GE(console.CountOf(Connected), 1u);
  EXPECT_EQ(CurrentClientOf(role), nullptr);

  const std::size_t keptBefore = console.CountOf(Connected);
  auto next = ConnectPeer(role, keptBefore + 1);
  ASSERT_TRUE(next);
}

TEST_F(RolesTest, ConnectingRolePrintsEveryConnectAndEveryLoss) {
  RawWebSocketListener listener;
  StartedClientRole(listener.Url());

  auto first = listener.Accept();
  ASSERT_TRUE(first);
  console.WaitForLine(ClientConnected);

  // A closing handshake from the server's side: the client connects again at once.
  ASSERT_TRUE(first->CloseHandshake());
  console.WaitForLine(ClientClosed);
  auto second = listener.Accept();
  ASSERT_TRUE(second);
  console.WaitForLine(ClientConnected, 2);

  // A connection that breaks: one loss line, then the next connect.
  second->Abort();
  console.WaitForLine(ClientClosed, 2);
  auto third = listener.Accept();
  ASSERT_TRUE(third);
  console.WaitForLine(ClientConnected, 3);

  EXPECT_EQ(console.Lines(),
            (std::vector<std::string>{ClientConnected, ClientClosed, ClientConnected, ClientClosed,
                                      ClientConnected}));
}

TEST_F(RolesTest, ConnectingRolePrintsNothingForFailedAttempts) {
  RawWebSocketListener listener;
  const std::string url = listener.Url();
  listener.StopListening();
  StartedClientRole(url);
  // The attempts go on every 100 ms in the background; none of them may show.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(console.Count(), 0u);
}

}  // namespace
}  // namespace ft::test
