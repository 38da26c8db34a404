// Two copies of the program, as a user runs them: one listens, the other connects to it
// through 127.0.0.1, and files go both ways into each copy's "Download" folder.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/FileExtension.h"
#include "format/NumberCulture.h"
#include "tests/e2e/test_support_e2e.h"
#include "tests/e2e/test_support_e2e_hosts.h"

namespace ft::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string SizeText(std::uint64_t size) {
  return FileExtension::FileSize(static_cast<std::int64_t>(size), NumberCulture::Invariant());
}

// One copy of the program in its own working directory.
struct Copy {
  explicit Copy(const std::string& label, const std::vector<std::string>& command = {})
      : directory("e2e-" + label),
        process(label, command.empty() ? std::vector<std::string>{FT_PROGRAM_PATH} : command,
                directory.Path()) {}

  std::filesystem::path Download(const std::string& name) const {
    return directory.Path() / "Download" / name;
  }

  TemporaryFolder directory;
  ProgramProcess process;
};

// Starts a copy that listens and waits to be connected to.
void StartListening(std::unique_ptr<Copy>& copy, const std::string& label,
                    const std::vector<std::string>& command = {}) {
  copy = std::make_unique<Copy>(label, command);
  {
    SCOPED_TRACE("a copy that does not start listening may find port 26183 taken");
    copy->process.WaitForLine("服务已启动！");
  }
  copy->process.WaitForPrompt();
  copy->process.Type("");
}

// Starts a copy that connects to 127.0.0.1 and waits until both sides report it.
void StartConnecting(std::unique_ptr<Copy>& copy, const std::string& label, Copy& listener) {
  const std::size_t listenerFrom = listener.process.LineCount();
  copy = std::make_unique<Copy>(label);
  copy->process.WaitForPrompt();
  copy->process.Type("127.0.0.1");
  copy->process.WaitForLine("成功建立连接！");
  listener.process.WaitForLine("已与127.0.0.1建立连接！", listenerFrom);
}

// Types the path of a new file of `size` random bytes into the sender and waits until
// the receiver has completed it; the received bytes must be the sent ones.
void Transfer(Copy& sender, Copy& receiver, const std::string& name, std::uint64_t size,
              std::uint64_t seed) {
  const std::filesystem::path source = sender.directory / name;
  WriteRandomFile(source, size, seed);
  const std::size_t from = receiver.process.LineCount();
  sender.process.Type(source.string());
  const std::size_t request = receiver.process.WaitForLine(
      "接收到文件传输请求：" + name + " (" + SizeText(size) + ")", from);
  receiver.process.WaitForLineWhilePrinting("文件接收完成：" + name + " (" + SizeText(size) + ")",
                                            request);
  EXPECT_TRUE(SameContent(source, receiver.Download(name))) << name;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartListening(a_, "listening"));
    ASSERT_NO_FATAL_FAILURE(StartConnecting(b_, "connecting", *a_));
  }

  // The listening copy, which sends to its peer, and the connecting copy.
  std::unique_ptr<Copy> a_;
  std::unique_ptr<Copy> b_;
};

TEST_F(TransferTest, FilesOfEverySizeArriveWholeInBothDirections) {
  // Around the frame size, one frame past a mebibyte, and past Beast's default limit of
  // 16 MiB for one message.
  const std::uint64_t sizes[] = {0, 1, 1023, 1024, 1025, kMiB + 1, 20 * kMiB};
  std::uint64_t seed = 1;
  for (const std::uint64_t size : sizes) {
    const std::string label = std::to_string(size);
    ASSERT_NO_FATAL_FAILURE(Transfer(*a_, *b_, "to-b-" + label + ".bin", size, seed++));
    ASSERT_NO_FATAL_FAILURE(Transfer(*b_, *a_, "to-a-" + label + ".bin", size, seed++));
  }
  // Each sender reported every one of its transfers as done.
  EXPECT_EQ(a_->process.CountLines("文件传输完成！"), std::size(sizes));
  EXPECT_EQ(b_->process.CountLines("文件传输成功！"), std::size(sizes));
}

TEST_F(TransferTest, TheReceiversLinesFollowTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(Transfer(*a_, *b_, "two-k.bin", 2048, 7));
  ASSERT_NO_FATAL_FAILURE(Transfer(*b_, *a_, "two-k.bin", 2048, 8));
  // The connecting copy's progress lines carry the piece's byte count; the listening
  // copy's end with the bracket.
  const std::vector<std::string> atB = {
      "接收中: 50.0000% (1 KB/2 KB) 1024", "接收中: 100.0000% (2 KB/2 KB) 1024",
      "接收中: 100.0000% (2 KB/2 KB) 0", "文件接收完成：two-k.bin (2 KB)"};
  const std::vector<std::string> atA = {
      "接收中: 50.0000% (1 KB/2 KB)", "接收中: 100.0000% (2 KB/2 KB)",
      "接收中: 100.0000% (2 KB/2 KB)", "文件接收完成：two-k.bin (2 KB)"};
  for (const auto& [copy, expected] : {std::pair{b_.get(), atB}, std::pair{a_.get(), atA}}) {
    const auto lines = copy->process.Lines();
    const auto request =
        std::find(lines.begin(), lines.end(), "接收到文件传输请求：two-k.bin (2 KB)");
    ASSERT_NE(request, lines.end());
    ASSERT_GE(lines.end() - request, 5);
    EXPECT_EQ(std::vector<std::string>(request + 1, request + 5), expected);
  }
}

TEST_F(TransferTest, NamesInChineseAndWithRecordMarkersArriveAsTheyAre) {
  const std::string names[] = {
      "中文文件名.txt",
      "报告 2024（终稿）.docx",
      "a[+-b|{+-.bin",
      "x-+]y+}|z[+.bin",
      // A name that is itself a record entry must not become one.
      "|{+-[+-Size-+][+-1-+]-+}|.bin",
  };
  std::uint64_t seed = 100;
  for (const std::string& name : names) {
    ASSERT_NO_FATAL_FAILURE(Transfer(*a_, *b_, name, 3000, seed++));
    ASSERT_NO_FATAL_FAILURE(Transfer(*b_, *a_, name, 3000, seed++));
  }
}

TEST_F(TransferTest, BothCopiesSendAtOnce) {
  const std::filesystem::path fromA = a_->directory / "from-a.bin";
  const std::filesystem::path fromB = b_->directory / "from-b.bin";
  WriteRandomFile(fromA, 8 * kMiB + 5, 11);
  WriteRandomFile(fromB, 8 * kMiB + 7, 12);
  a_->process.Type(fromA.string());
  b_->process.Type(fromB.string());
  b_->process.WaitForLineWhilePrinting("文件接收完成：from-a.bin (8 MB)");
  a_->process.WaitForLineWhilePrinting("文件接收完成：from-b.bin (8 MB)");
  EXPECT_TRUE(SameContent(fromA, b_->Download("from-a.bin")));
  EXPECT_TRUE(SameContent(fromB, a_->Download("from-b.bin")));
}

// What a third peer gets from the listening copy.
struct Rejection {
  bool finished = false;
  std::string text;
  std::optional<std::uint16_t> closeCode;
  std::string failure;
};

Rejection ConnectAsThirdPeer() {
  asio::io_context io;
  Rejection result;
  auto peer = [&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 26183), asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:26183", "/", asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    result.text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    auto [error, count] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (error == websocket::error::closed) {
      result.closeCode = static_cast<std::uint16_t>(ws.reason().code);
    } else {
      result.failure = "second read: " + error.message();
    }
    result.finished = true;
  };
  asio::co_spawn(io, peer, [&](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      result.failure = e.what();
      result.finished = true;
    }
  });
  io.run_for(kBound);
  if (!result.finished) DidNotFinish("the third peer's exchange");
  return result;
}

TEST_F(TransferTest, AThirdConnectionIsTurnedAwayAndTheFirstPeerIsKept) {
  const std::size_t from = a_->process.LineCount();
  const Rejection rejection = ConnectAsThirdPeer();
  EXPECT_EQ(rejection.failure, "");
  EXPECT_EQ(rejection.text, "当前已与其他客户端建立连接，请稍后重试。");
  EXPECT_EQ(rejection.closeCode, std::optional<std::uint16_t>(1000));
  a_->process.WaitForLine("当前已与127.0.0.1建立连接，无法再次连接！", from);
  a_->process.WaitForLine("与127.0.0.1的连接已关闭！", from);
  // The first peer is still the one that files go to and come from.
  ASSERT_NO_FATAL_FAILURE(Transfer(*a_, *b_, "after-third.bin", 5000, 21));
  ASSERT_NO_FATAL_FAILURE(Transfer(*b_, *a_, "after-third.bin", 5000, 22));
}

// Kills the sending copy once the receiver has printed some progress, and checks that
// what arrived is a beginning of the file and that the transfer did not complete.
void KillInMidTransfer(Copy& sender, Copy& receiver, const std::filesystem::path& source) {
  WriteRandomFile(source, 64 * kMiB, 31);
  const std::size_t from = receiver.process.LineCount();
  sender.process.Type(source.string());
  receiver.process.WaitForLine("接收中: ", from, ProgramProcess::Match::Prefix);
  sender.process.Kill();
  ASSERT_EQ(receiver.process.CountLines("文件接收完成：" + source.filename().string(),
                                        ProgramProcess::Match::Prefix),
            0u)
      << "the transfer ended before the kill";
}

void ExpectPrefixOf(const std::filesystem::path& partial, const std::filesystem::path& whole) {
  const auto part = ReadWholeFile(partial);
  const auto all = ReadWholeFile(whole);
  ASSERT_TRUE(part && all);
  EXPECT_LT(part->size(), all->size());
  EXPECT_EQ(all->compare(0, part->size(), *part), 0) << "the received bytes are no beginning";
}

TEST_F(TransferTest, TheListeningSenderKilledMidTransferLeavesTheReceiverReadyForTheNext) {
  const std::filesystem::path source = a_->directory / "big.bin";
  ASSERT_NO_FATAL_FAILURE(KillInMidTransfer(*a_, *b_, source));
  b_->process.WaitForLine("连接已关闭");
  EXPECT_TRUE(b_->process.IsRunning());

  // A new copy takes the port; the connecting copy's client finds it by itself.
  const std::size_t from = b_->process.LineCount();
  std::unique_ptr<Copy> again;
  ASSERT_NO_FATAL_FAILURE(StartListening(again, "listening-again"));
  b_->process.WaitForLine("成功建立连接！", from);
  again->process.WaitForLine("已与127.0.0.1建立连接！");
  ExpectPrefixOf(b_->Download("big.bin"), source);
  ASSERT_NO_FATAL_FAILURE(Transfer(*again, *b_, "next.bin", 100 * 1024, 32));
  ASSERT_NO_FATAL_FAILURE(Transfer(*b_, *again, "back.bin", 100 * 1024, 33));
}

TEST_F(TransferTest, TheConnectingSenderKilledMidTransferLeavesTheReceiverReadyForTheNext) {
  const std::filesystem::path source = b_->directory / "big.bin";
  ASSERT_NO_FATAL_FAILURE(KillInMidTransfer(*b_, *a_, source));
  a_->process.WaitForLine("与127.0.0.1的连接已关闭！");
  EXPECT_TRUE(a_->process.IsRunning());

  std::unique_ptr<Copy> again;
  ASSERT_NO_FATAL_FAILURE(StartConnecting(again, "connecting-again", *a_));
  ExpectPrefixOf(a_->Download("big.bin"), source);
  ASSERT_NO_FATAL_FAILURE(Transfer(*again, *a_, "next.bin", 100 * 1024, 34));
  ASSERT_NO_FATAL_FAILURE(Transfer(*a_, *again, "back.bin", 100 * 1024, 35));
}

TEST(TwoHosts, CopiesOnTwoHostsBothListenAndSendBothWays) {
  std::string why;
  auto hosts = HostPair::Create(why);
  if (!hosts) GTEST_SKIP() << why;

  std::unique_ptr<Copy> a;
  std::unique_ptr<Copy> b;
  ASSERT_NO_FATAL_FAILURE(StartListening(a, "host-a", hosts->CommandOn(0, FT_PROGRAM_PATH)));
  // The second host's port is its own: it listens too, as on a second computer.
  b = std::make_unique<Copy>("host-b", hosts->CommandOn(1, FT_PROGRAM_PATH));
  b->process.WaitForLine("服务已启动！");
  b->process.WaitForPrompt();
  b->process.Type(hosts->Address(0));
  b->process.WaitForLine("成功建立连接！");
  a->process.WaitForLine("已与" + hosts->Address(1) + "建立连接！");

  ASSERT_NO_FATAL_FAILURE(Transfer(*a, *b, "across-a-b.bin", 3 * kMiB + 3, 41));
  ASSERT_NO_FATAL_FAILURE(Transfer(*b, *a, "across-b-a.bin", 3 * kMiB + 4, 42));
}

}  // namespace
}  // namespace ft::test
