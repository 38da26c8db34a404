#include "platform/ThreadPool.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "platform/detail/Asio.h"

namespace ft {

namespace detail {

boost::asio::thread_pool& ProcessThreadPool() {
  // Never destroyed: loops and handlers may still run while the process exits.
  static auto* pool =
      new boost::asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

void ResumeOnThreadPool(std::coroutine_handle<> handle) {
  boost::asio::post(ProcessThreadPool(), [handle] { handle.resume(); });
}

}  // namespace detail

void ThreadPool::Post(std::function<void()> work) {
  boost::asio::post(detail::ProcessThreadPool(), std::move(work));
}

Task<void> ThreadPool::Delay(std::chrono::milliseconds delay) {
  TaskCompletionSource<void> done;
  auto timer = std::make_shared<boost::asio::steady_timer>(detail::ProcessThreadPool(), delay);
  timer->async_wait([timer, done](const boost::system::error_code&) mutable { done.SetResult(); });
  return done.GetTask();
}

}  // namespace ft
