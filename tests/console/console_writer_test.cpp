// The console writer: whole lines from many threads, grouped writes, the prompt, and
// the line reader, on a test sink and on the real standard streams.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "tests/console/test_support_console.h"

namespace ft::test {
namespace {

// Everything the console hands to its sink, one entry per write.
class RecordingSink {
 public:
  void Install() {
    Console::SetOutputForTesting([this](std::string_view text) { Write(text); });
  }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mutex);
    return writes;
  }

  // Makes the next write wait inside the sink until Release.
  void HoldNextWrite() {
    std::lock_guard lock(mutex);
    holding = true;
  }

  void WaitUntilHeld() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kBound, [&] { return held; })) DidNotFinish("the held write");
  }

  void Release() {
    std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
  }

  bool Contains(std::string_view text) const {
    std::lock_guard lock(mutex);
    for (const auto& write : writes) {
      if (write.find(text) != std::string::npos) return true;
    }
    return false;
  }

  int MostWritersAtOnce() const { return mostAtOnce.load(); }

 private:
  void Write(std::string_view text) {
    const int now = ++atOnce;
    int most = mostAtOnce.load();
    while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
    }
    std::unique_lock lock(mutex);
    writes.emplace_back(text);
    if (holding) {
      held = true;
      changed.notify_all();
      if (!changed.wait_for(lock, kBound, [&] { return !holding; })) {
        DidNotFinish("the held write's release");
      }
    }
    --atOnce;
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> writes;
  bool holding = false;
  bool held = false;
  std::atomic<int> atOnce{0};
  std::atomic<int> mostAtOnce{0};
};

// "t<thread>:<index>:" followed by a tail whose length varies, so that lines of many
// sizes meet.
std::string LineOf(int thread, int index) {
  return "t" + std::to_string(thread) + ":" + std::to_string(index) + ":" +
         std::string(static_cast<std::size_t>((thread * 131 + index * 17) % 700), 'x');
}

// Splits the text into lines, checks each against the expected form and the order of
// its thread, and gives the number of lines per thread.
void ExpectWholeOrderedLines(const std::string& text, int threads, int perThread) {
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n') << "the output ends inside a line";
  std::map<int, int> next;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d:%d:", &thread, &index), 2) << "broken line: " << line;
    ASSERT_EQ(line, LineOf(thread, index)) << "a line was cut or mixed with another";
    ASSERT_EQ(index, next[thread]) << "thread " << thread << " lines out of order";
    ++next[thread];
  }
  ASSERT_EQ(static_cast<int>(next.size()), threads);
  for (const auto& [thread, count] : next) EXPECT_EQ(count, perThread) << "thread " << thread;
}

TEST(ConsoleWriterTest, ManyThreadsWritingAtOnceGiveWholeLinesInEachThreadsOrder) {
  RecordingSink sink;
  sink.Install();
  constexpr int Threads = 8;
  constexpr int PerThread = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < PerThread; ++i) Console::WriteLine(LineOf(t, i));
    });
  }
  for (auto& writer : writers) writer.join();

  std::string all;
  for (const auto& write : sink.Writes()) {
    ASSERT_FALSE(write.empty());
    EXPECT_EQ(write.back(), '\n') << "a write ended inside a line";
    all += write;
  }
  ExpectWholeOrderedLines(all, Threads, PerThread);
  EXPECT_EQ(sink.MostWritersAtOnce(), 1) << "two writes were in progress at once";
}

TEST(ConsoleWriterTest, LinesQueuedDuringAWriteLeaveTogetherInTheNextWrite) {
  RecordingSink sink;
  sink.Install();
  sink.HoldNextWrite();
  std::thread first([] { Console::WriteLine("first"); });
  sink.WaitUntilHeld();

  constexpr int Waiting = 6;
  std::vector<std::thread> others;
  std::atomic<int> started{0};
  for (int t = 0; t < Waiting; ++t) {
    others.emplace_back([t, &started] {
      ++started;
      Console::WriteLine("queued " + std::to_string(t));
    });
  }
  while (started.load() < Waiting) std::this_thread::yield();
  // Gives the started threads the moment they need to queue their lines behind the
  // held write; the assertion below needs only two of them to have done so.
  std::this_thread::sleep_for(200ms);
  sink.Release();
  first.join();
  for (auto& other : others) other.join();

  const std::vector<std::string> writes = sink.Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], "first\n");
  const std::string& grouped = writes[1];
  EXPECT_GE(std::count(grouped.begin(), grouped.end(), '\n'), 2) << grouped;
  std::size_t lines = 0;
  for (const auto& write : writes) lines += std::count(write.begin(), write.end(), '\n');
  EXPECT_EQ(lines, 1u + Waiting);
}

TEST(ConsoleWriterTest, AWriteReturnsOnlyOnceItsTextIsOut) {
  RecordingSink sink;
  sink.Install();
  sink.HoldNextWrite();
  std::thread slow([] { Console::WriteLine("slow line"); });
  sink.WaitUntilHeld();

  std::atomic<bool> promptOut{false};
  std::thread prompter([&] {
    Console::Write("prompt: ");
    promptOut = sink.Contains("prompt: ");
  });
  std::this_thread::sleep_for(50ms);
  sink.Release();
  slow.join();
  prompter.join();
  EXPECT_TRUE(promptOut.load()) << "Write returned before its text was written";
  const auto writes = sink.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], "prompt: ") << "the prompt got a line end";
}

// A line queued behind another thread's write costs its caller no wait: the writer takes
// it along, so a producer never waits for a hand-off per line.
TEST(ConsoleWriterTest, ALineQueuedBehindAnotherThreadsWriteReturnsAtOnce) {
  RecordingSink sink;
  sink.Install();
  sink.HoldNextWrite();
  std::thread slow([] { Console::WriteLine("slow line"); });
  sink.WaitUntilHeld();

  auto queued = std::async(std::launch::async, [] {
    for (int i = 0; i < 100; ++i) Console::WriteLine("queued " + std::to_string(i));
  });
  if (queued.wait_for(kBound) != std::future_status::ready) {
    DidNotFinish("WriteLine behind another thread's write");
  }
  sink.Release();
  slow.join();

  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "queued " + std::to_string(i) + "\n";
  EXPECT_EQ(sink.Writes(), (std::vector<std::string>{"slow line\n", expected}))
      << "the queued lines did not leave together with the writer's next write";
}

// A terminal slower than its producers makes them wait instead of growing the queue: no
// single write ever holds more than the bound, and everything still arrives whole and in
// order.
TEST(ConsoleWriterTest, AWriterSlowerThanItsProducersMakesThemWaitAndTheQueueStaysBounded) {
  RecordingSink sink;
  sink.Install();
  sink.HoldNextWrite();
  std::thread slow([] { Console::WriteLine("t9:0:held"); });
  sink.WaitUntilHeld();

  constexpr int Threads = 3;
  constexpr int PerThread = 3000;  // about 1 MB each
  std::atomic<int> written{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < Threads; ++t) {
    producers.emplace_back([t, &written] {
      for (int i = 0; i < PerThread; ++i) {
        Console::WriteLine(LineOf(t, i) + std::string(350, 'y'));
        ++written;
      }
    });
  }
  // Until the producers stop making progress: they must be waiting for room.
  for (int seen = -1; seen != written.load();) {
    seen = written.load();
    std::this_thread::sleep_for(100ms);
  }
  const int whileHeld = written.load();
  sink.Release();
  slow.join();
  for (auto& producer : producers) producer.join();
  Console::Flush();

  EXPECT_LT(whileHeld, Threads * PerThread) << "the queue grew while the terminal took nothing";
  std::size_t largest = 0;
  std::map<int, int> next;
  for (const auto& write : sink.Writes()) {
    largest = std::max(largest, write.size());
    std::size_t begin = 0;
    while (begin < write.size()) {
      const std::size_t end = write.find('\n', begin);
      ASSERT_NE(end, std::string::npos) << "a write ended inside a line";
      int thread = -1;
      int index = -1;
      ASSERT_EQ(std::sscanf(write.c_str() + begin, "t%d:%d:", &thread, &index), 2);
      if (thread != 9) {
        ASSERT_EQ(write.substr(begin, end - begin), LineOf(thread, index) + std::string(350, 'y'));
        ASSERT_EQ(index, next[thread]) << "thread " << thread << " lines out of order";
        ++next[thread];
      }
      begin = end + 1;
    }
  }
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(next[t], PerThread) << "thread " << t;
  EXPECT_LE(largest, 512u * 1024u) << "a write held more than a few hundred KiB";
}

// Standard output and input taken over by pipes: fd 1 and fd 0 of this test's process.
TEST(ConsoleWriterTest, StandardOutputGetsWholeLinesAlsoBeyondWhatAPipeTakesAtOnce) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // The test's own report goes to the saved descriptor again before anything is checked.
  const int savedOutput = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(pipeEnds[1]);

  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(pipeEnds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });

  // Far beyond a pipe's buffer, so that write(2) takes it in parts.
  const std::string huge = "t0:0:" + std::string(300000, 'h');
  constexpr int Threads = 4;
  constexpr int PerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < PerThread; ++i) Console::WriteLine(LineOf(t, i));
    });
  }
  for (auto& writer : writers) writer.join();
  Console::Write("prompt");
  Console::WriteLine(huge);
  ::dup2(savedOutput, STDOUT_FILENO);
  reader.join();

  const std::size_t tail = received.size() - (6 + huge.size() + 1);
  ASSERT_GT(received.size(), 6 + huge.size() + 1);
  EXPECT_EQ(received.substr(tail), "prompt" + huge + "\n");
  ExpectWholeOrderedLines(received.substr(0, tail), Threads, PerThread);
}

TEST(ConsoleWriterTest, ReadLineTakesLinesWithoutTheirEndsAndGivesNoneAtTheEnd) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(pipeEnds[0]);
  const std::string input = "plain\nwindows\r\n\n  blanks stay  \n\"quoted\"\r\nlast without end";
  ASSERT_EQ(::write(pipeEnds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(pipeEnds[1]);

  const std::vector<std::optional<std::string>> expected = {
      "plain",      "windows",          "",           "  blanks stay  ",
      "\"quoted\"", "last without end", std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Console::ReadLine(), expected[i]) << "line " << i;
  }
}

}  // namespace
}  // namespace ft::test
