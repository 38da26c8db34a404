// The receiver's queue: records are handled one at a time, in the order they were
// queued, and queuing never waits for the handling.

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

namespace ft::testing {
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

TEST_F(ReceiveFixture, QueuingReturnsWhileAnEarlierRecordIsStillBeingHandled) {
  // The console sink holds the first line until released: the handling of the first
  // record is then stuck, and queuing further records must not wait for it.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool entered = false;
  std::vector<std::string> lines;
  Console::SetOutputForTesting([&](std::string_view text) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    lines.emplace_back(text);
  });

  Feeder feeder(Role::Server);
  feeder.Text("first");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }))
        << "did not finish";
  }
  auto queued = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) feeder.Text("more");
  });
  const bool returned = queued.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(returned) << "did not finish: Receive waited for the handling";
  Drain(feeder);
  Console::SetOutputForTesting(nullptr);

  std::string all;
  for (const auto& text : lines) all += text;
  std::string expected = "接收到文本消息：first\n";
  for (int i = 0; i < 100; ++i) expected += "接收到文本消息：more\n";
  EXPECT_EQ(all, expected);
}

TEST_F(ReceiveFixture, DrainedOfAnIdleReceiverEndsAndRecordsQueuedAfterItAreStillHandled) {
  Feeder feeder(Role::Client);
  Drain(feeder);
  feeder.Text("later");
  Drain(feeder);
  EXPECT_EQ(Output(), "接收到文本消息：later\n");
}

TEST_F(ReceiveFixture, RecordsQueuedBeforeTheReceiverIsDestroyedAreStillHandled) {
  Task<void> drained = CompletedTask();
  {
    Feeder feeder(Role::Client);
    feeder.File("gone.bin", Filled(3000, 4));
    drained = feeder.Receiver().Drained();
  }
  ASSERT_TRUE(WaitFor(drained, std::chrono::seconds(30))) << "did not finish";
  EXPECT_EQ(ReadFile("Download/gone.bin"), Filled(3000, 4));
}

}  // namespace
}  // namespace ft::testing
