#pragma once

// The process-wide thread pool that plays the original platform's pool: every loop,
// every continuation of a task and every handler of the channel runs on it.

#include <chrono>
#include <functional>

#include "platform/Task.h"

namespace ft {

class ThreadPool {
 public:
  // Runs the work on a pool thread, later. Any thread may call it.
  static void Post(std::function<void()> work);

  // A task that ends after the given time, without holding a thread meanwhile.
  static Task<void> Delay(std::chrono::milliseconds delay);
};

}  // namespace ft
