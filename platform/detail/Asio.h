#pragma once

// For platform sources only: the Asio objects behind ThreadPool.

#include <boost/asio/thread_pool.hpp>

namespace ft::detail {

boost::asio::thread_pool& ProcessThreadPool();

}  // namespace ft::detail
