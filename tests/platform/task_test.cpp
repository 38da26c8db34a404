/*
 * Pins down how a Task starts, ends and resumes its waiters. A coroutine starts at once on the
 * caller's thread, and its result or exception is kept in the task for Get or co_await.
 * TaskCompletionSource ends a task by hand, which shows on which thread and in which order
 * callbacks and waiters run. The last tests use ThreadPool for real waits and for the rules of its
 * network thread.
 */
#include "platform/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadPool.h"
#include "tests/support/bounded_wait.h"

namespace ft {
namespace {

using namespace std::chrono_literals;
using test::kBound;

Task<int> Immediate(int value) { co_return value; }

Task<int> AfterDelay(int value, std::thread::id* resumedOn) {
  co_await ThreadPool::Delay(10ms);
  *resumedOn = std::this_thread::get_id();
  co_return value;
}

Task<void> Throws() {
  throw std::runtime_error("boom");
  // Not reached, but it makes this function a coroutine; without it the exception would leave the
  // call directly instead of being stored in the task.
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
  // AfterDelay writes the id before it returns its value, so Get has waited for the write too.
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
  // Get needs only the stored result; the join makes sure that SetResult and the callback it runs
  // have finished before the count is read.
  other.join();
  EXPECT_EQ(callbacks, 1);
  task.OnCompleted([&] { ++callbacks; });  // already ended: runs at once
  EXPECT_EQ(callbacks, 2);
}

TEST(Task, EndingATaskTwiceIsACheckedErrorAndKeepsTheFirstResult) {
  TaskCompletionSource<int> source;
  source.SetResult(1);
  EXPECT_THROW(source.SetResult(2), TaskAlreadyCompleted);
  EXPECT_THROW(source.SetException(std::make_exception_ptr(std::runtime_error("late"))),
               TaskAlreadyCompleted);
  EXPECT_EQ(source.GetTask().Get(), 1);
}

TEST(Task, AFailingCallbackReachesTheCallerOnlyAfterTheTaskHasEnded) {
  TaskCompletionSource<int> source;
  Task<int> task = source.GetTask();
  int later = 0;
  task.OnCompleted([] { throw std::runtime_error("callback"); });
  task.OnCompleted([&] { later = task.Get(); });
  // SetResult stores 3 first, runs both callbacks although the first throws, and only then lets
  // the exception out.
  EXPECT_THROW(source.SetResult(3), std::runtime_error);
  EXPECT_EQ(later, 3);
  EXPECT_EQ(task.Get(), 3);
}

TEST(Task, AWaiterGoesOnInPlaceOnTheThreadThatEndsTheTask) {
  TaskCompletionSource<int> source;
  std::thread::id resumedOn;
  auto waiter = [&]() -> Task<int> {
    int value = co_await source.GetTask();
    resumedOn = std::this_thread::get_id();
    co_return value + 1;
  };
  // Runs up to the co_await and suspends there, as the source has no result yet; the rest is left
  // to the thread that calls SetResult.
  Task<int> task = waiter();
  std::thread::id ender;
  std::thread other([&] {
    ender = std::this_thread::get_id();
    source.SetResult(1);
    // Resumed in place: it has run to its end before SetResult returned.
    EXPECT_TRUE(task.IsCompleted());
  });
  other.join();
  EXPECT_EQ(task.Get(), 2);
  EXPECT_EQ(resumedOn, ender);
}

// A hundred thousand coroutines, each waiting for the one before, all end on one SetResult:
// the stack stays flat however long the chain.
TEST(Task, ALongChainOfWaitersEndsWithoutDeepeningTheStack) {
  TaskCompletionSource<int> source;
  auto link = [](Task<int> previous) -> Task<int> { co_return co_await previous + 1; };
  Task<int> last = source.GetTask();
  // Each link waits for the previous task and adds 1 to its result: three links on a start of 0
  // would give 3.
  for (int i = 0; i < 100'000; ++i) last = link(last);
  source.SetResult(0);
  EXPECT_EQ(last.Get(), 100'000);
}

TEST(Task, ResumptionsWaitForTheEndOfAResumeLaterScope) {
  TaskCompletionSource<void> source;
  std::vector<std::string> order;
  auto waiter = [&]() -> Task<void> {
    co_await source.GetTask();
    order.push_back("waiter");
  };
  Task<void> task = waiter();
  {
    // While this object lives, SetResult holds the waiter back instead of running it in place. The
    // waiter runs when the scope closes, so the task has ended by the time the order is checked.
    detail::ResumeLater later;
    source.SetResult();
    order.push_back("handler");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "waiter"}));
  EXPECT_TRUE(task.IsCompleted());
}

TEST(Task, WaitingOnTheNetworkThreadIsACheckedError) {
  TaskCompletionSource<void> never;
  auto seen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = seen->get_future();
  // Captured by value, so that a callback still stuck in Wait after the bound has passed does not
  // refer to locals of a test that has returned.
  ThreadPool::Post([never, seen] {
    try {
      never.GetTask().Wait();
      seen->set_value("returned");
    } catch (const std::logic_error& e) {
      seen->set_value(std::string("logic_error: ") + e.what());
    }
  });
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready) << "did not finish";
  EXPECT_TRUE(result.get().starts_with("logic_error")) << result.get();
}

TEST(Task, LeavingTheNetworkThreadGoesOnElsewhereAndIsFreeOffIt) {
  auto body = []() -> Task<std::vector<bool>> {
    std::vector<bool> onNetwork;
    co_await ThreadPool::LeaveNetworkThread();  // not on it: goes on at once
    onNetwork.push_back(ThreadPool::IsNetworkThread());
    // A real wait resumes on the network thread, which gives the true between the two false
    // values.
    co_await ThreadPool::Delay(1ms);
    onNetwork.push_back(ThreadPool::IsNetworkThread());
    co_await ThreadPool::LeaveNetworkThread();
    onNetwork.push_back(ThreadPool::IsNetworkThread());
    co_return onNetwork;
  };
  Task<std::vector<bool>> task = body();
  EXPECT_EQ(task.Get(), (std::vector<bool>{false, true, false}));
}

TEST(Task, DelayWaitsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  // Only the lower bound is checked, so a loaded machine that wakes late does not fail the test.
  ThreadPool::Delay(30ms).Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace ft
