// A slow MessageReceived handler holds up its connection's next receive: the peer's sends
// stop once the TCP windows are full, and nothing piles up in the server's memory.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

constexpr std::size_t FrameBytes = 1024;
constexpr std::uint64_t TotalBytes = 96ull * 1024 * 1024;
// Far above what the two kernels' socket buffers hold on loopback, far below the total.
constexpr std::uint64_t GenerousBound = 48ull * 1024 * 1024;

// AddressSanitizer keeps freed blocks in quarantine, so the peak then follows the traffic
// rather than what is alive.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryStaysResident = true;
#else
constexpr bool kFreedMemoryStaysResident = false;
#endif

// The resident or peak memory of this process, from /proc (kB, as it says).
std::uint64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// Holds the handler until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void Pass() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kBound, [this] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

TEST(ServerSlowHandlerTest, TheNextReceiveWaitsForTheHandlerAndThePeerIsSlowedDown) {
  auto server = MakeServer(false);
  auto gate = std::make_shared<Gate>();
  auto records = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto inHandler = std::make_shared<std::atomic<bool>>(false);
  // Only the close is kept: a log of every record would itself grow with the traffic.
  auto closes = std::make_shared<Collector<Record>>();
  server->ConnectionClosed += [closes](TarvoServer&, const Record& r) { closes->Add(r); };
  server->MessageReceived += [=](TarvoServer&, const Record& r) {
    if (!r->BinaryMessage()) return;
    if (inHandler->exchange(true)) *overlapped = true;
    // The first record stands for a disk or a console that does not keep up.
    if (records->fetch_add(1) == 0) gate->Pass();
    *bytes += r->BinaryMessage()->size();
    inHandler->store(false);
  };
  const std::uint16_t port = StartServer(*server);
  const std::uint64_t residentBefore = StatusKiB("VmRSS");

  // The peer writes frames as fast as the connection takes them, on this thread.
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  ws.auto_fragment(false);
  std::array<std::uint8_t, FrameBytes> frame{};
  std::uint64_t sent = 0;
  bool writeFailed = false;
  std::function<void()> writeNext = [&] {
    if (sent >= TotalBytes) return;
    ws.async_write_some(sent + FrameBytes >= TotalBytes, asio::buffer(frame),
                        [&](beast::error_code ec, std::size_t) {
                          if (ec) {
                            writeFailed = true;
                            return;
                          }
                          sent += FrameBytes;
                          writeNext();
                        });
  };
  writeNext();

  // While the handler holds the first record, the peer gets only as far as the windows
  // let it: it stalls (a whole second without a write completing) well before the end.
  for (;;) {
    const std::uint64_t before = sent;
    io.restart();
    io.run_for(std::chrono::seconds(1));
    if (sent == before || sent >= TotalBytes || writeFailed) break;
  }
  ASSERT_FALSE(writeFailed);
  EXPECT_LT(sent, GenerousBound) << "the server went on receiving while its handler was busy";
  EXPECT_EQ(records->load(), 1u) << "a record was raised before the handler had returned";
  const std::uint64_t residentStalled = StatusKiB("VmRSS");
  EXPECT_LT(residentStalled, residentBefore + GenerousBound / 1024)
      << "what the peer sent is held in the server's memory";

  // Once the handler returns, the rest flows, one record after another.
  gate->Open();
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + 4 * kBound;
  while (sent < TotalBytes && !writeFailed && io.run_one_until(deadline) > 0) {
  }
  ASSERT_FALSE(writeFailed);
  if (sent < TotalBytes) DidNotFinish("the rest of the peer's writes");
  ws.close(websocket::close_code::normal);
  closes->WaitForCount(1, "the close record", 4 * kBound);
  EXPECT_EQ(bytes->load(), TotalBytes);
  EXPECT_FALSE(overlapped->load()) << "two records of one connection were handled at once";
  if (!kFreedMemoryStaysResident) {
    EXPECT_LT(StatusKiB("VmHWM"), residentBefore + GenerousBound / 1024)
        << "the server's memory grew with the traffic";
  }
}

}  // namespace
}  // namespace ft::test
