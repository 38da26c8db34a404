#pragma once

// Task<T>: the result of an asynchronous operation, started at once (eager), as the
// original platform's tasks are. A function returning Task<T> may be a coroutine: it runs
// on the caller's thread up to its first co_await of a task that has not completed yet,
// and then goes on on the thread pool. Failures never leave the call: they are stored in
// the task and rethrown to whoever waits for it or co_awaits it. A task that nobody waits
// for still runs to its end ("started without waiting").
//
// A task is a shared handle: copies refer to the same operation, and it may be waited
// for from any thread, any number of times.

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ft {

namespace detail {

// Resumes a suspended coroutine on the process-wide thread pool (ThreadPool.cpp).
void ResumeOnThreadPool(std::coroutine_handle<> handle);

struct Unit {};

template <class T>
class TaskState {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

  bool IsDone() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void SetValue(Value value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }

  void SetException(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  // Marks the operation as ended and runs the continuations that waited for it.
  void Complete() noexcept {
    std::vector<std::function<void()>> continuations;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      continuations.swap(continuations_);
    }
    done_changed_.notify_all();
    for (auto& continuation : continuations) continuation();
  }

  // Runs the callback once the operation has ended: at once, on this thread, when it has
  // already ended; otherwise on the thread that ends it.
  void OnCompleted(std::function<void()> callback) {
    {
      std::unique_lock lock(mutex_);
      if (!done_) {
        continuations_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  void Wait() const {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [this] { return done_; });
  }

  std::exception_ptr Exception() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Waits, then gives the result or rethrows the failure.
  Value Get() const {
    Wait();
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable done_changed_;
  bool done_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
  std::vector<std::function<void()>> continuations_;
};

template <class T>
class TaskPromiseBase {
 public:
  std::suspend_never initial_suspend() noexcept { return {}; }

  // The body's locals are gone by now, so a continuation never sees a half-ended frame.
  std::suspend_never final_suspend() noexcept {
    state_->Complete();
    return {};
  }

  void unhandled_exception() noexcept { state_->SetException(std::current_exception()); }

 protected:
  std::shared_ptr<TaskState<T>> state_ = std::make_shared<TaskState<T>>();
};

template <class T>
struct TaskPromise;

}  // namespace detail

template <class T = void>
class Task;

template <class T>
class TaskCompletionSource;

template <class T>
class Task {
 public:
  using Value = typename detail::TaskState<T>::Value;

  using promise_type = detail::TaskPromise<T>;

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static Task FromResult(Value value) requires(!std::is_void_v<T>) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->SetValue(std::move(value));
    state->Complete();
    return Task(std::move(state));
  }

  static Task FromException(std::exception_ptr error) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->SetException(std::move(error));
    state->Complete();
    return Task(std::move(state));
  }

  bool IsCompleted() const { return state_->IsDone(); }
  bool IsFaulted() const { return IsCompleted() && state_->Exception() != nullptr; }

  // The failure of an ended task, or none. Does not wait.
  std::exception_ptr Exception() const { return state_->Exception(); }

  // Blocks the calling thread until the task has ended. Never call it on a thread-pool
  // thread: the work it waits for may need that thread.
  void Wait() const { state_->Wait(); }

  // Waits, then returns the result or rethrows the failure.
  Value Get() const { return state_->Get(); }

  // Runs the callback once the task has ended (at once when it has already ended).
  void OnCompleted(std::function<void()> callback) const {
    state_->OnCompleted(std::move(callback));
  }

  // co_await: continues at once, on this thread, when the task has already ended;
  // otherwise the awaiting coroutine is resumed on the thread pool once it ends.
  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<detail::TaskState<T>> state;
      bool await_ready() const { return state->IsDone(); }
      void await_suspend(std::coroutine_handle<> handle) const {
        state->OnCompleted([handle] { detail::ResumeOnThreadPool(handle); });
      }
      T await_resume() const {
        if constexpr (std::is_void_v<T>) {
          state->Get();
        } else {
          return state->Get();
        }
      }
    };
    return Awaiter{state_};
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
  Task<T> get_return_object() { return Task<T>(this->state_); }
  void return_value(T value) { this->state_->SetValue(std::move(value)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object() { return Task<void>(this->state_); }
  void return_void() { this->state_->SetValue({}); }
};

}  // namespace detail

inline Task<void> CompletedTask() {
  auto state = std::make_shared<detail::TaskState<void>>();
  state->SetValue({});
  state->Complete();
  return Task<void>(std::move(state));
}

// Ends a task from callback-style code, such as a completion handler of a socket.
template <class T = void>
class TaskCompletionSource {
 public:
  using Value = typename detail::TaskState<T>::Value;

  Task<T> GetTask() const { return Task<T>(state_); }

  void SetResult(Value value = {}) {
    state_->SetValue(std::move(value));
    state_->Complete();
  }

  void SetException(std::exception_ptr error) {
    state_->SetException(std::move(error));
    state_->Complete();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_ = std::make_shared<detail::TaskState<T>>();
};

}  // namespace ft
