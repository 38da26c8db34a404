#pragma once

// For platform sources only: the Asio objects behind ThreadPool.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "platform/Task.h"

namespace ft::detail {

// The network thread's context: run by that one thread for the life of the process.
boost::asio::io_context& NetworkContext();

using NetworkExecutor = boost::asio::io_context::executor_type;

inline NetworkExecutor GetNetworkExecutor() { return NetworkContext().get_executor(); }

// Runs the work now when called on the network thread, otherwise posts it there once.
template <class Work>
void RunOnNetworkThread(Work&& work) {
  if (IsNetworkThread()) {
    std::forward<Work>(work)();
  } else {
    boost::asio::post(NetworkContext(), std::forward<Work>(work));
  }
}

}  // namespace ft::detail
