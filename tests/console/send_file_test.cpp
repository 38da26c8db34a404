// Sending files from both roles to raw WebSocket peers that record every frame: the
// offer, the frames and their final flags, the console lines, refusals and failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel/TarvoClient.h"
#include "console/ClientConnection.h"
#include "console/FileSender.h"
#include "console/KeptPeerConnection.h"
#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "format/NumberCulture.h"
#include "format/ZelkDictionary.h"
#include "tests/console/test_support_console.h"
#include "tests/console/test_support_console_roles.h"
#include "tests/support/raw_peer.h"

namespace ft::test {
namespace {

const std::string InvalidPath = "文件无效或不存在，请输入正确的文件路径！";
const std::string FailureNotice = "文件传输失败，请稍后重试";

// What a peer received of one transfer: the offer's text and the data frames up to the
// one that ends the message.
struct Received {
  std::string offer;
  std::vector<Frame> frames;

  std::string Bytes() const {
    std::string all;
    for (const Frame& frame : frames) all += frame.payload;
    return all;
  }
};

Received ReceiveTransfer(RawWebSocket& peer) {
  Received received;
  const Frame offer = NextFrame(peer, "the offer");
  EXPECT_EQ(offer.opcode, Opcode::Text);
  EXPECT_TRUE(offer.fin);
  received.offer = offer.payload;
  for (;;) {
    received.frames.push_back(NextFrame(peer, "the end of the binary message"));
    const Frame& frame = received.frames.back();
    if (frame.fin || frame.opcode == Opcode::Close) return received;
  }
}

// The frames' sizes, checking on the way that the first is binary, the rest are
// continuations, and only the last ends the message.
std::vector<std::size_t> FrameSizes(const std::vector<Frame>& frames) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, i == 0 ? Opcode::Binary : Opcode::Continuation) << "frame " << i;
    EXPECT_EQ(frames[i].fin, i + 1 == frames.size()) << "frame " << i;
    sizes.push_back(frames[i].payload.size());
  }
  return sizes;
}

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseInvariantCulture();
    EnterScratchFolder();
    std::filesystem::create_directory("sub");
  }

  // The listening role with one raw peer kept.
  TransportServer& ServerWithPeer() {
    TransportServer& role = StartedServerRole();
    serverPeer = RawWebSocket::Connect(PortOf(role));
    EXPECT_TRUE(serverPeer);
    console.WaitForLine(Connected);
    return role;
  }

  // The connecting role, connected to a raw server.
  TransportClient& ConnectedClient() {
    TransportClient& role = StartedClientRole(listener.Url());
    clientPeer = listener.Accept();
    EXPECT_TRUE(clientPeer);
    console.WaitForLine(ClientConnected);
    return role;
  }

  ConsoleCapture& console = ConsoleCapture::Install();
  RawWebSocketListener listener;
  std::unique_ptr<RawWebSocket> serverPeer;
  std::unique_ptr<RawWebSocket> clientPeer;
};

struct SizeCase {
  const char* name;
  std::size_t size;
  std::vector<std::size_t> frames;
  std::vector<std::string> progress;
};

const SizeCase SizeCases[] = {
    {"empty", 0, {0}, {"发送中: 100.0000% (0 B/0 B)"}},
    {"one short block", 1000, {1000}, {"发送中: 100.0000% (1000 B/1000 B)"}},
    {"exactly one block",
     1024,
     {1024, 0},
     {"发送中: 100.0000% (1 KB/1 KB)", "发送中: 100.0000% (1 KB/1 KB)"}},
    {"one byte over a block",
     1025,
     {1024, 1},
     {"发送中: 99.0000% (1 KB/1 KB)", "发送中: 100.0000% (1 KB/1 KB)"}},
    {"two blocks",
     2048,
     {1024, 1024, 0},
     {"发送中: 50.0000% (1 KB/2 KB)", "发送中: 100.0000% (2 KB/2 KB)",
      "发送中: 100.0000% (2 KB/2 KB)"}},
};

// The role a transfer goes out from, with the lines that tell the two apart.
struct SendRole {
  const char* name;
  bool listening;
};

void PrintTo(const SendRole& role, std::ostream* out) { *out << role.name; }

const SendRole SendRoles[] = {{"Listening", true}, {"Connecting", false}};

// The same transfer, once from each role with its raw peer.
class SendRoleTest : public SendFileTest, public ::testing::WithParamInterface<SendRole> {
 protected:
  void SetUp() override {
    SendFileTest::SetUp();
    if (GetParam().listening) {
      server = &ServerWithPeer();
    } else {
      client = &ConnectedClient();
    }
  }

  Task<void> Send(const std::string& path) {
    return server ? server->SendFile(path) : client->SendFile(path);
  }

  RawWebSocket& Peer() { return server ? *serverPeer : *clientPeer; }

  // The listening role names the full path of the file, the connecting role the path as
  // typed.
  std::string StartLine(const std::string& typed, const std::string& name) const {
    if (server) return "开始传输文件：" + (std::filesystem::current_path() / name).string();
    return "正在传输文件：" + typed;
  }

  std::string EndLine() const { return server ? "文件传输完成！" : "文件传输成功！"; }

  // The peer after the first one was lost: a new connection to the listening role, the
  // connecting role's reconnection. None (and a failed test) when its connect fails.
  std::unique_ptr<RawWebSocket> NextPeer() {
    if (server) {
      console.WaitForLine(Closed);
      auto next = RawWebSocket::Connect(PortOf(*server));
      if (next) console.WaitForLine(Connected, 2);
      return next;
    }
    auto next = listener.Accept();
    if (next) console.WaitForLine(ClientConnected, 2);
    return next;
  }

  TransportServer* server = nullptr;
  TransportClient* client = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Roles, SendRoleTest, ::testing::ValuesIn(SendRoles),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_P(SendRoleTest, SendsOfferFramesAndLines) {
  for (const SizeCase& c : SizeCases) {
    const std::string bytes = PatternBytes(c.size);
    WriteFile("data.bin", bytes);
    const std::size_t before = console.Count();
    AwaitEnd(Send("sub/../data.bin"), "the send");

    std::vector<std::string> expected = {StartLine("sub/../data.bin", "data.bin")};
    expected.insert(expected.end(), c.progress.begin(), c.progress.end());
    expected.push_back(EndLine());
    EXPECT_EQ(console.LinesFrom(before), expected) << c.name;

    const Received received = ReceiveTransfer(Peer());
    EXPECT_EQ(received.offer, OfferFor("data.bin", c.size)) << c.name;
    EXPECT_EQ(FrameSizes(received.frames), c.frames) << c.name;
    EXPECT_EQ(received.Bytes(), bytes) << c.name;
  }
}

TEST_F(SendFileTest, StartLinesShowTheFullPathOrThePathAsTyped) {
  TransportServer& server = ServerWithPeer();
  TransportClient& client = ConnectedClient();
  WriteFile("a.txt", "abc");
  const std::string absolute = (std::filesystem::current_path() / "a.txt").string();
  struct Case {
    std::string path;
    std::string serverLine;
    std::string clientLine;
  };
  const Case cases[] = {
      {"a.txt", "开始传输文件：" + absolute, "正在传输文件：a.txt"},
      {"./sub/../a.txt", "开始传输文件：" + absolute, "正在传输文件：./sub/../a.txt"},
      {absolute, "开始传输文件：" + absolute, "正在传输文件：" + absolute},
  };
  for (const Case& c : cases) {
    std::size_t before = console.Count();
    AwaitEnd(server.SendFile(c.path), "the send");
    EXPECT_EQ(console.LinesFrom(before).at(0), c.serverLine) << c.path;
    EXPECT_EQ(ReceiveTransfer(*serverPeer).offer, OfferFor("a.txt", 3)) << c.path;

    before = console.Count();
    AwaitEnd(client.SendFile(c.path), "the send");
    EXPECT_EQ(console.LinesFrom(before).at(0), c.clientLine) << c.path;
    EXPECT_EQ(ReceiveTransfer(*clientPeer).offer, OfferFor("a.txt", 3)) << c.path;
  }
}

TEST_F(SendFileTest, OfferOfAPlainNameIsItsExactRecord) {
  // Five characters of name and four digits of size: 48 bytes of markers and headers.
  EXPECT_EQ(FileSender::OfferText("dir/a.txt", 1000),
            "|{+-[+-Name-+][+-a.txt-+]-+}||{+-[+-Size-+][+-1000-+]-+}|");
  EXPECT_EQ(FileSender::OfferText("dir/a.txt", 1000).size(), 57u);
  EXPECT_EQ(FileSender::OfferText("a.txt", 0),
            "|{+-[+-Name-+][+-a.txt-+]-+}||{+-[+-Size-+][+-0-+]-+}|");
}

TEST_F(SendFileTest, NameHoldingTheRecordsMarkersArrivesEscapedAndParsesBackExactly) {
  TransportServer& role = ServerWithPeer();
  const std::string name = "a|{+-b[+-c-+]d-+}|e[+f+]g|{+h+}|.txt";
  WriteFile(name, "1234567");
  AwaitEnd(role.SendFile(name), "the send");
  const Received received = ReceiveTransfer(*serverPeer);
  EXPECT_NE(received.offer, OfferFor(name, 7)) << "the name went out unescaped";
  const ZelkDictionary offer(received.offer);
  EXPECT_EQ(offer.Count(), 2);
  EXPECT_EQ(offer.Item("Name"), name);
  EXPECT_EQ(offer.Item("Size"), "7");
}

TEST_F(SendFileTest, ProgressLineTruncatesAndTakesTheCulturesSeparator) {
  const NumberCulture comma(",", "-");
  struct Case {
    std::int64_t position;
    std::int64_t length;
    const NumberCulture& culture;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, NumberCulture::Invariant(), "发送中: 100.0000% (0 B/0 B)"},
      {999, 1000, NumberCulture::Invariant(), "发送中: 99.0000% (999 B/1000 B)"},
      {1, 3, NumberCulture::Invariant(), "发送中: 33.0000% (1 B/3 B)"},
      {1024, 1536, comma, "发送中: 66,0000% (1 KB/1,5 KB)"},
      {1536, 1536, comma, "发送中: 100,0000% (1,5 KB/1,5 KB)"},
      // Beyond 32 bits of bytes the product still fits: no overflow in the percentage.
      {std::int64_t{5} << 30, std::int64_t{10} << 30, NumberCulture::Invariant(),
       "发送中: 50.0000% (5 GB/10 GB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSender::ProgressLine(c.position, c.length, c.culture), c.line);
  }
}

// The roles write by the user's culture; ICU knows German's comma without any system
// locale installed.
TEST_F(SendFileTest, RolesWriteTheirNumbersInTheUsersCulture) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  if (NumberCulture::Current().DecimalSeparator() != ",") {
    GTEST_SKIP() << "ICU gives no comma for de_DE here";
  }
  TransportServer& role = ServerWithPeer();
  WriteFile("a.bin", PatternBytes(1536));
  const std::size_t before = console.Count();
  AwaitEnd(role.SendFile("a.bin"), "the send");
  const auto lines = console.LinesFrom(before);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "发送中: 66,0000% (1 KB/1,5 KB)");
  EXPECT_EQ(lines[2], "发送中: 100,0000% (1,5 KB/1,5 KB)");
}

TEST_F(SendFileTest, InvalidPathsAreRefusedBeforeAnythingElse) {
  TransportServer& role = ServerWithPeer();
  std::filesystem::create_directory("folder");
  WriteFile("data.bin", "x");
  const std::optional<std::string> paths[] = {
      std::nullopt,
      "",
      "   ",
      "\t\u3000\u00a0",
      "missing.txt",
      "folder",
      "folder/",
      " data.bin",
      "data.bin ",
      // The part before the NUL names an existing file.
      std::string("data.bin\0.txt", 13),
  };
  for (const auto& path : paths) {
    const std::size_t before = console.Count();
    AwaitEnd(role.SendFile(path), "the send");
    EXPECT_EQ(console.LinesFrom(before), std::vector<std::string>{InvalidPath})
        << path.value_or("(none)");
  }
  // Nothing of them reached the peer: the next thing it gets is the next offer.
  AwaitEnd(role.SendFile("data.bin"), "the send");
  EXPECT_EQ(ReceiveTransfer(*serverPeer).offer, OfferFor("data.bin", 1));
}

TEST_F(SendFileTest, InvalidPathComesBeforeTheConnectingRolesConnectionTest) {
  TransportClient& role = StartedClientRole(listener.Url());
  listener.StopListening();
  AwaitEnd(role.SendFile("missing.txt"), "the send");
  EXPECT_EQ(console.Lines(), std::vector<std::string>{InvalidPath});
}

TEST_F(SendFileTest, RolesWithoutAConnectionRefuseWithTheirOwnLine) {
  WriteFile("a.txt", "abc");
  TransportServer& server = StartedServerRole();
  std::size_t before = console.Count();
  AwaitEnd(server.SendFile("a.txt"), "the send");
  EXPECT_EQ(console.LinesFrom(before),
            std::vector<std::string>{"当前没有活动连接，无法传输文件！"});

  RawWebSocketListener closed;
  const std::string url = closed.Url();
  closed.StopListening();
  TransportClient& client = StartedClientRole(url);
  before = console.Count();
  AwaitEnd(client.SendFile("a.txt"), "the send");
  EXPECT_EQ(console.LinesFrom(before), std::vector<std::string>{"未连接到服务器，请先建立连接。"});

  TransportClient& neverStarted = KeepForProcess(std::make_shared<TransportClient>(url));
  before = console.Count();
  AwaitEnd(neverStarted.SendFile("a.txt"), "the send");
  EXPECT_EQ(console.LinesFrom(before), std::vector<std::string>{"未连接到服务器，请先建立连接。"});
}

TEST_F(SendFileTest, SourceReadsNoFurtherThanTheLengthItHadWhenOpened) {
  WriteFile("growing.bin", PatternBytes(1500));
  std::unique_ptr<FileSource> source = SourceFile::Open("growing.bin");
  ASSERT_EQ(source->Length(), 1500);
  {
    std::ofstream append("growing.bin", std::ios::binary | std::ios::app);
    append << std::string(3000, 'g');
  }
  std::vector<std::uint8_t> buffer(1024);
  EXPECT_EQ(source->Read(buffer), 1024u);
  EXPECT_EQ(source->Read(buffer), 476u);
  EXPECT_EQ(source->Read(buffer), 0u);
  EXPECT_EQ(source->Position(), 1500);

  // One that shrinks ends early, with the bytes it still has.
  WriteFile("shrinking.bin", PatternBytes(3000));
  source = SourceFile::Open("shrinking.bin");
  std::filesystem::resize_file("shrinking.bin", 1100);
  EXPECT_EQ(source->Read(buffer), 1024u);
  EXPECT_EQ(source->Read(buffer), 76u);
  EXPECT_EQ(source->Position(), 1100);
}

// Whether this system can tell that a file is open for writing somewhere.
bool CanTellWriters() {
  WriteFile("probe", "x");
  const int writer = ::open("probe", O_WRONLY);
  const int reader = ::open("probe", O_RDONLY);
  const bool told = ::fcntl(reader, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
  ::close(reader);
  ::close(writer);
  return told;
}

TEST_F(SendFileTest, FileOpenForWritingInThisProcessIsRefusedWithoutANotice) {
  if (!CanTellWriters()) GTEST_SKIP() << "this file system cannot tell who writes a file";
  TransportServer& role = ServerWithPeer();
  WriteFile("busy.txt", "abc");
  const int writer = ::open("busy.txt", O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::size_t before = console.Count();
  AwaitEnd(role.SendFile("busy.txt"), "the send");
  const auto lines = console.LinesFrom(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("文件传输失败：")) << lines[0];
  ::close(writer);

  // No notice went out for it, and the file can be sent once nobody writes it.
  AwaitEnd(role.SendFile("busy.txt"), "the send");
  EXPECT_EQ(ReceiveTransfer(*serverPeer).offer, OfferFor("busy.txt", 3));
}

TEST_F(SendFileTest, FileOpenForWritingInAnotherProcessIsRefusedEvenWithoutAConnection) {
  if (!CanTellWriters()) GTEST_SKIP() << "this file system cannot tell who writes a file";
  WriteFile("busy.txt", "abc");
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int writer = ::open("busy.txt", O_WRONLY | O_APPEND);
    char signal = writer >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &signal, 1);
    (void)!::read(finish[0], &signal, 1);
    ::_exit(0);
  }
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ASSERT_EQ(signal, 'y');

  TransportServer& role = StartedServerRole();
  const std::size_t before = console.Count();
  AwaitEnd(role.SendFile("busy.txt"), "the send");
  const auto lines = console.LinesFrom(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("文件传输失败：")) << lines[0];

  (void)!::write(finish[1], "x", 1);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SendFileTest, FileOpenForReadingElsewhereIsSent) {
  TransportServer& role = ServerWithPeer();
  WriteFile("shared.txt", "abc");
  const int reader = ::open("shared.txt", O_RDONLY);
  AwaitEnd(role.SendFile("shared.txt"), "the send");
  EXPECT_EQ(console.Lines().back(), "文件传输完成！");
  EXPECT_EQ(ReceiveTransfer(*serverPeer).Bytes(), "abc");
  ::close(reader);
}

// Large enough that the sender is still sending when the peer is gone, whatever the
// socket buffers take.
constexpr std::size_t LargeFile = 16 << 20;

// The connection lines of the loss may come anywhere between the transfer's lines.
void ExpectFailedWithoutEnd(std::vector<std::string> lines, const std::string& start) {
  std::erase(lines, Closed);
  std::erase(lines, ClientClosed);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("发生错误："); });
  // The frame that the peer read may still have been waiting for its completion when
  // the connection went, so progress lines are not required.
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), start);
  EXPECT_TRUE(lines.back().starts_with("文件传输失败：")) << lines.back();
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("发送中: ")) << lines[i];
  }
}

// A peer lost in the middle of a transfer fails it; the next peer gets an offer of its own.
TEST_P(SendRoleTest, PeerLostMidTransferFailsAndTheNextPeerGetsANewOffer) {
  WriteFile("large.bin", PatternBytes(LargeFile));
  WriteFile("small.bin", "abc");
  const std::size_t before = console.Count();
  Task<void> sending = Send("large.bin");
  NextFrame(Peer(), "the offer");
  NextFrame(Peer(), "the first frame");
  Peer().Abort();
  AwaitEnd(sending, "the send");
  ExpectFailedWithoutEnd(console.LinesFrom(before), StartLine("large.bin", "large.bin"));

  auto next = NextPeer();
  ASSERT_TRUE(next);
  AwaitEnd(Send("small.bin"), "the send");
  EXPECT_EQ(console.Lines().back(), EndLine());
  const Received received = ReceiveTransfer(*next);
  EXPECT_EQ(received.offer, OfferFor("small.bin", 3));
  EXPECT_EQ(received.Bytes(), "abc");
}

// A file whose reads follow a script: a count of bytes, or a failure, for each read; a
// read may also wait until the test lets it go on.
class ScriptedSource final : public FileSource {
 public:
  struct Step {
    std::size_t count = 0;
    bool fails = false;
    bool waits = false;
  };

  ScriptedSource(std::int64_t fileLength, std::vector<Step> script)
      : length(fileLength), steps(std::move(script)) {}

  std::int64_t Length() const override { return length; }
  std::int64_t Position() const override { return position; }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    const Step step = steps.at(next++);
    if (step.waits) {
      std::unique_lock lock(gate->mutex);
      gate->waiting = true;
      gate->changed.notify_all();
      if (!gate->changed.wait_for(lock, kBound, [&] { return gate->open; })) {
        DidNotFinish("the test's opening of the gate");
      }
    }
    if (step.fails) throw std::system_error(EIO, std::generic_category());
    std::fill_n(buffer.begin(), step.count, std::uint8_t{'z'});
    position += static_cast<std::int64_t>(step.count);
    return step.count;
  }

  // Shared with the test, which outlives no read.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool open = false;

    void WaitUntilWaiting() {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, kBound, [&] { return waiting; }))
        DidNotFinish("the read that waits");
    }
    void Open() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  std::int64_t length;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::int64_t position = 0;
};

const SendLines TestLines{
    .refusal = "refused", .startPrefix = "start ", .startShowsFullPath = false, .end = "end"};

FileSender::Opener OpenerOf(std::shared_ptr<ScriptedSource> source) {
  return [source](const std::string&) -> std::unique_ptr<FileSource> {
    return std::make_unique<ScriptedSource>(*source);
  };
}

// A send started on a thread of its own. The send runs on its caller's thread until its
// first wait, and a send whose offer is out before it waits goes on there: a scripted
// read that waits for the test must never hold up the test's own thread.
class SendOnItsOwnThread {
 public:
  explicit SendOnItsOwnThread(std::function<Task<void>()> start)
      : thread_([this, start = std::move(start)] { task_ = start(); }) {}
  ~SendOnItsOwnThread() {
    if (thread_.joinable()) thread_.join();
  }

  void Wait() {
    thread_.join();
    AwaitEnd(task_, "the send");
  }

 private:
  Task<void> task_ = CompletedTask();
  std::thread thread_;
};

// The connecting side of these tests: a bare channel client on a raw server.
struct ConnectedChannelClient {
  std::shared_ptr<TarvoClient> client;
  std::unique_ptr<RawWebSocket> server;
};

ConnectedChannelClient ConnectChannelClient(RawWebSocketListener& listener,
                                            ConsoleCapture& console) {
  ConnectedChannelClient connected;
  connected.client = std::make_shared<TarvoClient>(listener.Url(), true, false);
  KeepForProcess(connected.client);
  connected.client->Connected +=
      [](TarvoClient&, const EventArgs&) { Console::WriteLine("connected"); };
  connected.client->StartTarvoClient();
  connected.server = listener.Accept();
  console.WaitForLine("connected");
  return connected;
}

TEST_F(SendFileTest, ListeningRoleClosesAConnectionWhoseBinaryMessageAFailureLeftUnfinished) {
  TransportServer& role = ServerWithPeer();
  WriteFile("a.bin", "");
  auto source = std::make_shared<ScriptedSource>(
      3000, std::vector<ScriptedSource::Step>{{.count = 1024}, {.fails = true}});
  const auto peer = CurrentClientOf(role);
  const std::size_t before = console.Count();
  // The close waits for the peer's answer, so the peer reads while the send runs.
  Task<void> sending = FileSender::Send(
      "a.bin", 1024, TestLines, [peer] { return std::make_unique<KeptPeerConnection>(peer); },
      OpenerOf(source));

  EXPECT_EQ(NextFrame(*serverPeer, "the offer").payload, OfferFor("a.bin", 3000));
  const Frame data = NextFrame(*serverPeer, "the first frame");
  EXPECT_EQ(data.opcode, Opcode::Binary);
  EXPECT_FALSE(data.fin);
  // No text inside the unfinished message and no frame that ends it: the close comes next.
  const Frame next = NextFrame(*serverPeer, "the close");
  EXPECT_EQ(next.opcode, Opcode::Close);
  EXPECT_EQ(next.CloseCode(), 1000);
  serverPeer->AnswerClose();
  AwaitEnd(sending, "the send");

  std::vector<std::string> lines = console.LinesFrom(before);
  std::erase(lines, Closed);
  EXPECT_EQ(lines, (std::vector<std::string>{"start a.bin", "发送中: 34.0000% (1 KB/2.93 KB)",
                                             "文件传输失败：Input/output error"}));
}

TEST_F(SendFileTest, ConnectingRoleClosesAConnectionWhoseBinaryMessageAFailureLeftUnfinished) {
  WriteFile("a.bin", "");
  ConnectedChannelClient connected = ConnectChannelClient(listener, console);
  auto source = std::make_shared<ScriptedSource>(
      3000, std::vector<ScriptedSource::Step>{{.count = 1024}, {.fails = true}});
  auto socket = connected.client->ClientWebSocket();
  Task<void> sending = FileSender::Send(
      "a.bin", 1024, TestLines, [&] { return std::make_unique<ClientConnection>(socket); },
      OpenerOf(source));

  EXPECT_EQ(NextFrame(*connected.server, "the offer").payload, OfferFor("a.bin", 3000));
  EXPECT_FALSE(NextFrame(*connected.server, "the first frame").fin);
  const Frame next = NextFrame(*connected.server, "the close");
  EXPECT_EQ(next.opcode, Opcode::Close);
  EXPECT_EQ(next.CloseCode(), 1000);
  EXPECT_EQ(next.payload.size(), 2u) << "the client's close carries no description";
  connected.server->AnswerClose();
  AwaitEnd(sending, "the send");
  EXPECT_EQ(console.Lines().back(), "文件传输失败：Input/output error");
}

TEST_F(SendFileTest, FailureBeforeTheBinaryMessageGetsTheNoticeFromTheListeningRoleOnly) {
  TransportServer& role = ServerWithPeer();
  WriteFile("a.bin", "");
  auto failsAtOnce = std::make_shared<ScriptedSource>(
      3000, std::vector<ScriptedSource::Step>{{.fails = true}, {.count = 0}});
  const auto peer = CurrentClientOf(role);
  AwaitEnd(
      FileSender::Send(
          "a.bin", 1024, TestLines, [peer] { return std::make_unique<KeptPeerConnection>(peer); },
          OpenerOf(failsAtOnce)),
      "the send");
  EXPECT_EQ(console.Lines().back(), "文件传输失败：Input/output error");
  EXPECT_EQ(NextFrame(*serverPeer, "the offer").payload, OfferFor("a.bin", 3000));
  const Frame notice = NextFrame(*serverPeer, "the failure notice");
  EXPECT_EQ(notice.opcode, Opcode::Text);
  EXPECT_EQ(notice.payload, FailureNotice);

  // The connection stays open, and the connecting role tells its peer nothing.
  ConnectedChannelClient connected = ConnectChannelClient(listener, console);
  auto socket = connected.client->ClientWebSocket();
  AwaitEnd(FileSender::Send(
               "a.bin", 1024, TestLines, [&] { return std::make_unique<ClientConnection>(socket); },
               OpenerOf(failsAtOnce)),
           "the send");
  EXPECT_EQ(NextFrame(*connected.server, "the offer").payload, OfferFor("a.bin", 3000));
  AwaitEnd(role.SendFile("a.bin"), "the send");
  EXPECT_EQ(ReceiveTransfer(*serverPeer).offer, OfferFor("a.bin", 0));
  AwaitEnd(FileSender::Send("a.bin", 1024, TestLines,
                            [&] { return std::make_unique<ClientConnection>(socket); }),
           "the send");
  EXPECT_EQ(ReceiveTransfer(*connected.server).offer, OfferFor("a.bin", 0))
      << "something came between the failed transfer and the next";
}

TEST_F(SendFileTest, OfferThatCannotBeSentFailsWithTheChannelsMessage) {
  WriteFile("a.bin", "abc");
  // A record whose connection has closed.
  TransportServer& role = ServerWithPeer();
  const auto peer = CurrentClientOf(role);
  ASSERT_TRUE(serverPeer->CloseHandshake());
  console.WaitForLine(Closed);
  AwaitEnd(FileSender::Send("a.bin", 1024, TestLines,
                            [peer] { return std::make_unique<KeptPeerConnection>(peer); }),
           "the send");
  EXPECT_EQ(console.Lines().back(), "文件传输失败：收到客户端数据后服务器端回复文本时出现异常");

  // A channel client that never connected.
  auto client = std::make_shared<TarvoClient>(listener.Url(), true, false);
  AwaitEnd(FileSender::Send(
               "a.bin", 1024, TestLines,
               [client] { return std::make_unique<ClientConnection>(client->ClientWebSocket()); }),
           "the send");
  EXPECT_EQ(console.Lines().back(), "文件传输失败：客户端发送文本到服务器时出现异常");
}

// The peer changes while a transfer waits for its next read: the rest must not go to
// the new peer.
TEST_F(SendFileTest, TransferKeepsToThePeerItStartedWith) {
  TransportServer& role = ServerWithPeer();
  WriteFile("a.bin", "");
  auto source = std::make_shared<ScriptedSource>(
      3000, std::vector<ScriptedSource::Step>{
                {.count = 1024}, {.count = 1024, .waits = true}, {.count = 952}});
  SendOnItsOwnThread sending([&] {
    return FileSender::Send(
        "a.bin", 1024, TestLines,
        [&role] { return std::make_unique<KeptPeerConnection>(CurrentClientOf(role)); },
        OpenerOf(source));
  });
  source->gate->WaitUntilWaiting();
  ASSERT_TRUE(serverPeer->CloseHandshake());
  console.WaitForLine(Closed);
  auto next = RawWebSocket::Connect(PortOf(role));
  ASSERT_TRUE(next);
  console.WaitForLine(Connected, 2);
  source->gate->Open();
  sending.Wait();
  EXPECT_TRUE(console.Lines().back().starts_with("文件传输失败：")) << console.Lines().back();

  AwaitEnd(role.SendFile("a.bin"), "the send");
  EXPECT_EQ(ReceiveTransfer(*next).offer, OfferFor("a.bin", 0))
      << "the new peer got part of the earlier transfer";
}

TEST_F(SendFileTest, TransferKeepsToTheSocketItStartedWithAcrossAReconnect) {
  WriteFile("a.bin", "");
  ConnectedChannelClient connected = ConnectChannelClient(listener, console);
  auto source = std::make_shared<ScriptedSource>(
      3000, std::vector<ScriptedSource::Step>{
                {.count = 1024}, {.count = 1024, .waits = true}, {.count = 952}});
  auto client = connected.client;
  SendOnItsOwnThread sending([&] {
    return FileSender::Send(
        "a.bin", 1024, TestLines,
        [client] { return std::make_unique<ClientConnection>(client->ClientWebSocket()); },
        OpenerOf(source));
  });
  source->gate->WaitUntilWaiting();
  connected.server->Abort();
  auto next = listener.Accept();
  ASSERT_TRUE(next);
  console.WaitForLine("connected", 2);
  source->gate->Open();
  sending.Wait();
  EXPECT_TRUE(console.Lines().back().starts_with("文件传输失败："))
      << ::testing::PrintToString(console.Lines());

  AwaitEnd(FileSender::Send(
               "a.bin", 1024, TestLines,
               [client] { return std::make_unique<ClientConnection>(client->ClientWebSocket()); }),
           "the send");
  EXPECT_EQ(ReceiveTransfer(*next).offer, OfferFor("a.bin", 0))
      << "the new connection got part of the earlier transfer";
}

// A file that shrinks after it was opened must not end its message as if it were whole:
// the frames it still had go out, the unfinished message is closed, and the line says why.
TEST_F(SendFileTest, AFileEndingBeforeItsAnnouncedLengthFailsTheTransfer) {
  TransportServer& role = ServerWithPeer();
  WriteFile("shrink.bin", PatternBytes(100 * 1024));
  const FileSender::Opener shrinking = [](const std::string& path) {
    std::unique_ptr<FileSource> source = SourceFile::Open(path);
    std::filesystem::resize_file(path, 4100);
    return source;
  };
  const auto peer = CurrentClientOf(role);
  const std::size_t before = console.Count();
  Task<void> sending = FileSender::Send(
      "shrink.bin", 1024, TestLines, [peer] { return std::make_unique<KeptPeerConnection>(peer); },
      shrinking);

  const Received received = ReceiveTransfer(*serverPeer);
  EXPECT_EQ(received.offer, OfferFor("shrink.bin", 100 * 1024));
  ASSERT_EQ(received.frames.size(), 5u);
  EXPECT_EQ(received.Bytes().substr(0, 4096), PatternBytes(4096));
  EXPECT_FALSE(received.frames[3].fin);
  EXPECT_EQ(received.frames[4].opcode, Opcode::Close);
  EXPECT_EQ(received.frames[4].CloseCode(), 1000);
  serverPeer->AnswerClose();
  AwaitEnd(sending, "the send");

  std::vector<std::string> lines = console.LinesFrom(before);
  std::erase(lines, Closed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "start shrink.bin", "发送中: 1.0000% (1 KB/100 KB)",
                       "发送中: 2.0000% (2 KB/100 KB)", "发送中: 3.0000% (3 KB/100 KB)",
                       "发送中: 4.0000% (4 KB/100 KB)",
                       "文件传输失败：file ended before its announced end: 4100 bytes read, "
                       "102400 announced"}));
}

// The offer goes on the socket taken at the connection test: after a reconnect it fails
// there with the channel client's message, and the new connection gets nothing of it.
TEST_F(SendFileTest, TheOfferGoesOnTheSocketTakenAtTheConnectionTestAlsoAcrossAReconnect) {
  WriteFile("a.bin", "abc");
  ConnectedChannelClient connected = ConnectChannelClient(listener, console);
  auto client = connected.client;
  const std::shared_ptr<ClientWebSocket> taken = client->ClientWebSocket();
  connected.server->Abort();
  auto next = listener.Accept();
  ASSERT_TRUE(next);
  console.WaitForLine("connected", 2);

  AwaitEnd(FileSender::Send("a.bin", 1024, TestLines,
                            [taken] { return std::make_unique<ClientConnection>(taken); }),
           "the send");
  EXPECT_EQ(console.Lines().back(), "文件传输失败：客户端发送文本到服务器时出现异常");

  // The next transfer's offer is the first thing the new connection sees; a name that is
  // not valid UTF-8 goes out with the replacement character.
  const std::string name = "b\xff.bin";
  WriteFile(name, "xyz");
  AwaitEnd(FileSender::Send(
               name, 1024, TestLines,
               [client] { return std::make_unique<ClientConnection>(client->ClientWebSocket()); }),
           "the send");
  const Received received = ReceiveTransfer(*next);
  EXPECT_EQ(received.offer, OfferFor("b\xef\xbf\xbd.bin", 3));
  EXPECT_EQ(received.Bytes(), "xyz");
}

}  // namespace
}  // namespace ft::test
