#pragma once

// The one bound of every asynchronous wait in the tests: a wait that runs out fails its
// test with "did not finish" instead of hanging it.

#include <chrono>
#include <future>
#include <memory>

#include "platform/Task.h"

namespace ft::test {

using namespace std::chrono_literals;

// How long any single wait of a test may take before it fails with "did not finish".
inline constexpr std::chrono::seconds kBound{20};

// Whether the task ended within `bound`; its result is left for the caller.
template <class T>
bool Finishes(const Task<T>& task, std::chrono::milliseconds bound = kBound) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> future = ended->get_future();
  task.OnCompleted([ended] { ended->set_value(); });
  return future.wait_for(bound) == std::future_status::ready;
}

}  // namespace ft::test
