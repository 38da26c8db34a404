#include "platform/ThreadPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>

#include "platform/detail/Asio.h"
#include "platform/detail/Completion.h"

namespace ft {

namespace detail {

namespace {

struct NetworkThread {
  // One thread runs it: Asio then keeps its own completions on that thread's private
  // queue, without locks or wake-ups.
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};

  NetworkThread() {
    std::thread([this] {
      onNetworkThread = true;
      // A handler that throws is a fault of the program (a task ended twice, say): it
      // ends the process with that exception rather than leave the network silent.
      context.run();
    }).detach();
  }
};

// Blocking work gets threads of its own; a few, so that one read that waits for the
// console does not hold up another caller's blocking work.
boost::asio::thread_pool& BlockingPool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace

boost::asio::io_context& NetworkContext() {
  // Never destroyed: loops and handlers may still run while the process exits.
  static auto* network = new NetworkThread;
  return network->context;
}

}  // namespace detail

void ThreadPool::Post(std::function<void()> work) {
  boost::asio::post(detail::NetworkContext(), std::move(work));
}

Task<void> ThreadPool::Delay(std::chrono::milliseconds delay) {
  TaskCompletionSource<void> done;
  auto timer = std::make_shared<boost::asio::steady_timer>(detail::NetworkContext(), delay);
  timer->async_wait(
      [timer, done](const boost::system::error_code&) mutable { detail::Succeed(done); });
  return done.GetTask();
}

void ThreadPool::LeaveNetworkThreadAwaiter::await_suspend(std::coroutine_handle<> handle) const {
  boost::asio::post(detail::BlockingPool(), [handle] { detail::ResumeInPlace(handle); });
}

}  // namespace ft
