#pragma once

// For platform sources only: ending a task from an Asio completion handler.

#include <exception>
#include <utility>

#include "platform/Task.h"

namespace ft::detail {

// Completing a task runs its continuations; whatever they throw must not reach Asio.
template <class T, class... Value>
void Succeed(TaskCompletionSource<T>& done, Value&&... value) noexcept {
  try {
    done.SetResult(std::forward<Value>(value)...);
  } catch (...) {
  }
}

template <class T>
void Fail(TaskCompletionSource<T>& done, std::exception_ptr error) noexcept {
  try {
    done.SetException(std::move(error));
  } catch (...) {
  }
}

}  // namespace ft::detail
