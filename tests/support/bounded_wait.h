#pragma once

// The one bound of every wait in the tests, and the one way a wait that runs out is
// reported: the test fails with "<what> did not finish" and its process ends.
//
// The process ends rather than unwinding the test, because a wait that ran out leaves
// operations pending on the test's sockets, buffers and handlers: unwinding would free
// them under those operations. CTest runs each test case in a process of its own, so the
// other cases still run and report.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Task.h"

namespace ft::test {

using namespace std::chrono_literals;

// How long any single wait of a test may take before it fails with "did not finish".
inline constexpr std::chrono::seconds kBound{20};

// Fails the running test with "<what> did not finish" and ends its process.
[[noreturn]] inline void DidNotFinish(std::string_view what) {
  ADD_FAILURE() << what << " did not finish";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Whether the task ended within `bound`; its result is left for the caller.
template <class T>
bool Finishes(const Task<T>& task, std::chrono::milliseconds bound = kBound) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> future = ended->get_future();
  task.OnCompleted([ended] { ended->set_value(); });
  return future.wait_for(bound) == std::future_status::ready;
}

// Waits for the task to end, whether it succeeded or failed.
template <class T>
void AwaitEnd(const Task<T>& task, std::string_view what,
              std::chrono::milliseconds bound = kBound) {
  if (!Finishes(task, bound)) DidNotFinish(what);
}

// Waits for the task and gives its result (or rethrows its failure).
template <class T>
auto Await(const Task<T>& task, std::chrono::milliseconds bound = kBound) {
  AwaitEnd(task, "a task", bound);
  return task.Get();
}

// Polls until the condition holds.
template <class Condition>
void Eventually(Condition condition, std::string_view what,
                std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) DidNotFinish(what);
    std::this_thread::sleep_for(1ms);
  }
}

// Ends the test with "the test did not finish" when it runs longer than `limit` as a
// whole, whatever it waits on.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = 60s)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!stopped_.wait_for(lock, limit, [this] { return stop_; })) DidNotFinish("the test");
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// A test under a watchdog of 60 s.
class BoundedTest : public ::testing::Test {
 private:
  Watchdog watchdog_;
};

// For a test that does much work, slow under a sanitizer (CTest still ends it at 120 s).
class LongBoundedTest : public ::testing::Test {
 private:
  Watchdog watchdog_{110s};
};

}  // namespace ft::test
