#pragma once

// For platform sources only: ending a task from an Asio completion handler.

#include <exception>
#include <utility>

#include "platform/Task.h"

namespace ft::detail {

// Ends the task. A failure of one of its OnCompleted callbacks is dropped here, so that it
// never reaches Asio: the task has ended all the same, and the other callbacks have run.
// A second end of the same task is a fault of the caller and is not contained.
template <class T, class... Value>
void Succeed(TaskCompletionSource<T>& done, Value&&... value) {
  try {
    done.SetResult(std::forward<Value>(value)...);
  } catch (const TaskAlreadyCompleted&) {
    throw;
  } catch (...) {
  }
}

template <class T>
void Fail(TaskCompletionSource<T>& done, std::exception_ptr error) {
  try {
    done.SetException(std::move(error));
  } catch (const TaskAlreadyCompleted&) {
    throw;
  } catch (...) {
  }
}

}  // namespace ft::detail
