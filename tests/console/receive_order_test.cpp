// The receiver's handling: records are handled one at a time, in the order they were
// fed, each before Receive returns, and a console that does not keep up holds the feeder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/console/receive_test_support.h"

namespace ft::test {
namespace {

TEST_F(ReceiveFixture, RecordsQueuedFromSeveralThreadsAreHandledOneAtATimeInTheirOrder) {
  Feeder feeder(Role::Client);
  constexpr int kThreads = 4;
  constexpr int kTextsPerThread = 300;
  constexpr int kFrames = 600;
  const Bytes content = Pattern(kFrames * 1024 + 100);

  std::atomic<bool> go{false};
  std::vector<std::thread> talkers;
  for (int t = 0; t < kThreads; ++t) {
    talkers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kTextsPerThread; ++i) {
        feeder.Text("t" + std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  go = true;
  // Meanwhile a file arrives, as on a connection, from this thread.
  feeder.File("busy.bin", content);
  for (auto& talker : talkers) talker.join();
  Drain(feeder);

  std::vector<int> nextText(kThreads, 0);
  std::int64_t lastPercent = -1;
  int progressLines = 0;
  bool completed = false;
  for (const std::string& line : Lines()) {
    const std::string textPrefix = "接收到文本消息：t";
    if (line.rfind(textPrefix, 0) == 0) {
      const int t = std::stoi(line.substr(textPrefix.size()));
      const int i = std::stoi(line.substr(line.find(' ') + 1));
      ASSERT_EQ(i, nextText[t]) << "thread " << t << "'s texts out of order";
      ++nextText[t];
    } else if (line.rfind("接收中: ", 0) == 0) {
      ASSERT_FALSE(completed);
      const std::int64_t percent = std::stoll(line.substr(std::string("接收中: ").size()));
      ASSERT_GE(percent, lastPercent) << line;
      lastPercent = percent;
      ++progressLines;
    } else if (line.rfind("文件接收完成：", 0) == 0) {
      completed = true;
    }
  }
  EXPECT_EQ(nextText, std::vector<int>(kThreads, kTextsPerThread));
  EXPECT_EQ(progressLines, kFrames + 1);
  EXPECT_TRUE(completed);
  EXPECT_EQ(ReadFile("Download/busy.bin"), content);
}

TEST_F(ReceiveFixture, ARecordIsHandledBeforeReceiveReturns) {
  Feeder feeder(Role::Server);
  const Bytes content = Pattern(70 * 1024 + 5);
  feeder.File("now.bin", content);
  // No wait of any kind: the last piece's write, flush and close are done.
  EXPECT_EQ(ReadFile("Download/now.bin"), content);
  feeder.Text("later");
  Drain(feeder);
  EXPECT_EQ(Lines().back(), "接收到文本消息：later");
}

// A terminal that does not take the lines holds the handler, and so the connection's next
// receive, once the console's bounded queue is full: records never pile up in memory.
TEST_F(ReceiveFixture, AConsoleThatDoesNotTakeTheLinesHoldsTheHandler) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool entered = false;
  std::string all;
  Console::SetOutputForTesting([&](std::string_view text) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    if (!changed.wait_for(lock, kBound, [&] { return release; })) {
      DidNotFinish("the terminal's release");
    }
    all.append(text);
  });

  // Another thread's line is being written, and the terminal takes nothing.
  std::thread holder([] { Console::WriteLine("held"); });
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kBound, [&] { return entered; })) {
      DidNotFinish("the other thread's write");
    }
  }
  Feeder feeder(Role::Server);
  constexpr int kTexts = 40000;  // about 2 MB of lines
  std::atomic<int> handled{0};
  auto feeding = std::async(std::launch::async, [&] {
    for (int i = 0; i < kTexts; ++i) {
      feeder.Text("text " + std::to_string(i) + " " + std::string(20, 'p'));
      ++handled;
    }
  });
  // Until the feeder stops making progress: it must be stuck in a record's handling.
  for (int seen = -1; seen != handled.load();) {
    seen = handled.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int whileHeld = handled.load();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  if (feeding.wait_for(kBound) != std::future_status::ready) DidNotFinish("the feeding");
  holder.join();
  Console::Flush();
  Console::SetOutputForTesting(nullptr);

  EXPECT_LT(whileHeld, kTexts) << "the handler went on while its lines could not go out";
  std::string expected = "held\n";
  for (int i = 0; i < kTexts; ++i) {
    expected += "接收到文本消息：text " + std::to_string(i) + " " + std::string(20, 'p') + "\n";
  }
  EXPECT_EQ(all, expected);
}

TEST_F(ReceiveFixture, AnUnfinishedFileKeepsWhatArrivedWhenTheReceiverIsDestroyed) {
  {
    Feeder feeder(Role::Client);
    feeder.File("gone.bin", Filled(3000, 4));
    feeder.Text(Offer("cut.bin", "5000"));
    feeder.Binary(Filled(1024, 5), false);
  }
  EXPECT_EQ(ReadFile("Download/gone.bin"), Filled(3000, 4));
  EXPECT_EQ(ReadFile("Download/cut.bin"), Filled(1024, 5));
}

}  // namespace
}  // namespace ft::test
