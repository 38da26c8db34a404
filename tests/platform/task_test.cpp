#include "platform/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/ThreadPool.h"

namespace ft {
namespace {

using namespace std::chrono_literals;

Task<int> Immediate(int value) { co_return value; }

Task<int> AfterDelay(int value, std::thread::id* resumedOn) {
  co_await ThreadPool::Delay(10ms);
  *resumedOn = std::this_thread::get_id();
  co_return value;
}

Task<void> Throws() {
  throw std::runtime_error("boom");
  co_return;
}

TEST(Task, RunsOnTheCallersThreadUntilItsFirstRealWait) {
  std::thread::id before;
  auto body = [&]() -> Task<void> {
    before = std::this_thread::get_id();
    int value = co_await Immediate(1);  // already ended: no switch of thread
    EXPECT_EQ(value, 1);
    EXPECT_EQ(std::this_thread::get_id(), before);
  };
  Task<void> task = body();
  EXPECT_TRUE(task.IsCompleted());
  EXPECT_EQ(before, std::this_thread::get_id());
}

TEST(Task, ResumesOnThePoolAfterARealWait) {
  std::thread::id resumedOn;
  Task<int> task = AfterDelay(7, &resumedOn);
  EXPECT_EQ(task.Get(), 7);
  EXPECT_NE(resumedOn, std::this_thread::get_id());
}

TEST(Task, AFailureIsStoredNotThrownFromTheCall) {
  Task<void> task = Throws();
  ASSERT_TRUE(task.IsFaulted());
  EXPECT_THROW(task.Get(), std::runtime_error);

  auto awaiting = [&]() -> Task<std::string> {
    try {
      co_await task;
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(awaiting().Get(), "boom");
}

TEST(Task, CompletionSourceEndsTheTaskFromAnotherThread) {
  TaskCompletionSource<int> source;
  Task<int> task = source.GetTask();
  std::atomic<int> callbacks{0};
  task.OnCompleted([&] { ++callbacks; });
  std::thread other([&] { source.SetResult(5); });
  EXPECT_EQ(task.Get(), 5);
  other.join();
  EXPECT_EQ(callbacks, 1);
  task.OnCompleted([&] { ++callbacks; });  // already ended: runs at once
  EXPECT_EQ(callbacks, 2);
}

TEST(Task, DelayWaitsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  ThreadPool::Delay(30ms).Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace ft
