#pragma once

// Where the platform runs work. All network work (sockets, listeners, timers, and the
// loops and handlers that they resume) lives on one network thread, created on first use
// and kept for the life of the process, so that a frame never changes thread. Work that
// blocks (a console read) must not run there: LeaveNetworkThread moves a coroutine to a
// thread for blocking work.

#include <chrono>
#include <coroutine>
#include <functional>

#include "platform/Task.h"

namespace ft {

class ThreadPool {
 public:
  // Runs the work later on the network thread. Any thread may call it; the work must not
  // block.
  static void Post(std::function<void()> work);

  // A task that ends after the given time, without holding a thread meanwhile; a
  // coroutine that waits for it goes on on the network thread.
  static Task<void> Delay(std::chrono::milliseconds delay);

  // Whether the calling thread is the network thread.
  static bool IsNetworkThread() { return detail::IsNetworkThread(); }

  // co_await ThreadPool::LeaveNetworkThread(): on the network thread, the coroutine goes
  // on on a thread for blocking work (one hop); on any other thread it goes on at once.
  struct LeaveNetworkThreadAwaiter {
    bool await_ready() const noexcept { return !detail::IsNetworkThread(); }
    void await_suspend(std::coroutine_handle<> handle) const;
    void await_resume() const noexcept {}
  };
  static LeaveNetworkThreadAwaiter LeaveNetworkThread() { return {}; }
};

}  // namespace ft
