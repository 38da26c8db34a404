// Receive throughput of the channel server against a bare Beast asynchronous read_some loop
// on one thread with the same traffic: clients send binary frames of 1024 bytes, the
// servers count what arrives.
//
// FT_BENCH_MIB sets the total traffic per run in MiB (default 256; 1024 for the full
// GiB). Run: build-dir/bench/channel_bench

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/TarvoServer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t FrameBytes = 1024;
constexpr int Clients = 4;

// An unset FT_BENCH_MIB means 256, and so does text that strtoull reads as 0, such as "abc" or
// "0", so a run is never empty. "2" gives 2 * 1024 * 1024 = 2097152 bytes.
std::uint64_t TotalBytes() {
  const char* mib = std::getenv("FT_BENCH_MIB");
  const std::uint64_t count = mib ? std::strtoull(mib, nullptr, 10) : 256;
  return (count ? count : 256) * 1024 * 1024;
}

// Each client sends its share as one binary message of 1024-byte frames, then closes.
void SendTraffic(std::uint16_t port, std::uint64_t total) {
  // With the default 256 MiB this is 67108864 bytes, or 65536 frames for each client.
  const std::uint64_t share = total / Clients;
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.emplace_back([port, share] {
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ws.handshake("127.0.0.1", "/");
      ws.binary(true);
      // Keeps Beast from splitting a write into frames of its own choosing, so that each
      // write_some is one frame.
      ws.auto_fragment(false);
      std::array<std::uint8_t, FrameBytes> frame{};
      for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
      for (std::uint64_t sent = 0; sent < share; sent += FrameBytes) {
        // The first argument is the FIN flag, true only for the frame that reaches the share: with
        // 67108864 bytes that is the one written at sent = 67107840.
        ws.write_some(sent + FrameBytes >= share, asio::buffer(frame));
      }
      // Blocks until the peer answers the close, so a joined client means its server connection
      // has handled the closing handshake.
      ws.close(websocket::close_code::normal);
    });
  }
  for (std::thread& client : clients) client.join();
}

class Counter {
 public:
  void Add(std::uint64_t bytes) {
    // fetch_add returns the old value, so bytes is added again to get the sum including this call.
    // Whichever thread crosses the target sees it, however the calls interleave.
    if (received_.fetch_add(bytes) + bytes >= target_) {
      // Taking the mutex keeps the notification from falling between the waiter's check of
      // received_ and its going to sleep, where it would be lost.
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
  // target_ is a plain integer that Add reads without the lock, so call this only while no traffic
  // is flowing and nobody waits.
  void Reset(std::uint64_t target) {
    target_ = target;
    received_ = 0;
  }
  // Returns at once if the target is already met, and false only if it is still unmet when the
  // limit runs out.
  bool WaitForTarget(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return received_.load() >= target_; });
  }
  std::uint64_t Received() const { return received_.load(); }

 private:
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t target_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
};

// Results of the latest successful run, kept for the summary in main; 0 means that the benchmark
// was filtered out or failed.
double tarvoMBps = 0;
double beastMBps = 0;

// Decimal megabytes: 268435456 bytes in 0.5 s give 536.9 MB/s.
double MBps(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

void BM_TarvoServerReceive(benchmark::State& state) {
  // Rounded to what the clients send together, since SendTraffic divides by Clients too; a
  // remainder would leave WaitForTarget waiting for bytes nobody sends.
  const std::uint64_t total = TotalBytes() / Clients * Clients;
  auto counter = std::make_shared<Counter>();
  auto server =
      std::make_shared<ft::TarvoServer>(false, std::vector<std::string>{"http://127.0.0.1:0/"});
  // The handler holds its own reference to the counter, so a late event cannot reach a destroyed
  // one.
  server->MessageReceived +=
      [counter](ft::TarvoServer&, const std::shared_ptr<const ft::TarvoServerEventArgs>& r) {
        if (r->BinaryMessage()) counter->Add(r->BinaryMessage()->size());
      };
  server->StartTarvoServer();
  // The address asks for port 0, so the real port is known only after the start.
  const std::uint16_t port = server->LocalPorts().at(0);
  for (auto _ : state) {
    counter->Reset(total);
    const auto start = std::chrono::steady_clock::now();
    SendTraffic(port, total);
    // The clients can finish before the handlers have counted everything, so the clock stops only
    // once the target is reached.
    if (!counter->WaitForTarget(std::chrono::seconds(600))) {
      state.SkipWithError("not all bytes arrived");
      return;
    }
    tarvoMBps = MBps(total, std::chrono::steady_clock::now() - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
}

// The baseline: every connection's asynchronous read_some loop into a 1024-byte buffer, all
// on one thread running one io_context, counting what arrives.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  BareSession(tcp::socket socket, Counter& counter) : ws_(std::move(socket)), counter_(counter) {
    // Each client's share is one message, far beyond Beast's default limit.
    ws_.read_message_max(0);
  }

  void Start() {
    // The pending handler's shared_ptr is what keeps the session alive. When a handler returns
    // without starting another operation, the last reference goes and the socket closes.
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    // A completion may carry fewer than 1024 bytes, so n is counted rather than whole frames. The
    // buffer is reused because the next read starts only after this one is counted.
    ws_.async_read_some(asio::buffer(buffer_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          // The client's close ends the loop, and with the last one the run.
                          if (ec) return;
                          self->counter_.Add(n);
                          self->Read();
                        });
  }

  websocket::stream<tcp::socket> ws_;
  Counter& counter_;
  std::array<std::uint8_t, FrameBytes> buffer_{};
};

// Accepts one connection at a time and rearms itself until left reaches 0. After that no accept is
// pending, which lets io.run() return once the sessions end. The acceptor and counter are held by
// reference and must outlive the run.
void Accept(tcp::acceptor& acceptor, Counter& counter, int left) {
  if (left == 0) return;
  acceptor.async_accept([&acceptor, &counter, left](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<BareSession>(std::move(socket), counter)->Start();
    Accept(acceptor, counter, left - 1);
  });
}

void BM_BareBeastReceive(benchmark::State& state) {
  const std::uint64_t total = TotalBytes() / Clients * Clients;
  Counter counter;
  for (auto _ : state) {
    counter.Reset(total);
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    // Must come before the thread starts: run() returns immediately when the io_context has no
    // work.
    Accept(acceptor, counter, Clients);
    std::thread serving([&io] { io.run(); });
    const auto start = std::chrono::steady_clock::now();
    SendTraffic(port, total);
    const bool arrived = counter.WaitForTarget(std::chrono::seconds(600));
    // Taken before the join, so winding down the serving thread is not measured.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Needed before any exit from this iteration: the thread uses io, and destroying a joinable
    // std::thread terminates the process.
    serving.join();
    if (!arrived) {
      state.SkipWithError("not all bytes arrived");
      return;
    }
    beastMBps = MBps(total, elapsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
}

// One iteration already moves the whole traffic. Real time is used because much of the work
// happens on other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_TarvoServerReceive)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBeastReceive)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("traffic: %llu MiB in %d connections, frames of %zu bytes\n",
              static_cast<unsigned long long>(TotalBytes() / (1024 * 1024)), Clients, FrameBytes);
  std::printf("TarvoServer: %.1f MB/s\nbare Beast async read_some, one thread: %.1f MB/s\n",
              tarvoMBps, beastMBps);
  // Both figures are needed for a ratio; this also avoids dividing by zero when only one benchmark
  // ran.
  if (tarvoMBps > 0 && beastMBps > 0) {
    std::printf("TarvoServer / bare Beast: %.2f\n", tarvoMBps / beastMBps);
  }
  return 0;
}
