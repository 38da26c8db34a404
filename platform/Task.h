#pragma once

// Task<T>: the result of an asynchronous operation, started at once (eager). A function
// returning Task<T> may be a coroutine: it runs on the caller's thread up to its first
// co_await of a task that has not ended yet, and goes on on the thread that ends what it
// waited for (for a socket operation, the network thread), in place, without a hop
// through a queue. Failures never leave the call: they are stored in the task and
// rethrown to whoever waits for it or co_awaits it. A task that nobody waits for still
// runs to its end ("started without waiting").
//
// A task is a shared handle: copies refer to the same operation, and it may be waited
// for from any thread but the network thread, any number of times.
//
// Stack depth stays bounded however many operations end at once: a coroutine that is
// resumed while another resumption runs on the same thread waits until that one has
// suspended or ended, and then runs on the same thread (see detail::ResumeInPlace).

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace ft {

// A task ended a second time: a fault of the code that ends it, never of the operation.
class TaskAlreadyCompleted : public std::logic_error {
 public:
  TaskAlreadyCompleted() : std::logic_error("the task has already completed") {}
};

namespace detail {

// Set on the network thread only (ThreadPool.cpp).
inline thread_local bool onNetworkThread = false;

inline bool IsNetworkThread() noexcept { return onNetworkThread; }

// Resumptions that wait for the one running on this thread.
struct ResumptionQueue {
  std::vector<std::coroutine_handle<>> items;  // keeps its capacity: no allocation per resume
  std::size_t next = 0;
  bool running = false;

  void Drain() noexcept {
    while (next < items.size()) items[next++].resume();
    items.clear();
    next = 0;
    running = false;
  }
};

inline thread_local ResumptionQueue resumptions;

// Resumes the coroutine on this thread: at once, or, while another resumption (or a
// ResumeLater scope) is running here, right after it. A chain of coroutines that end one
// another therefore runs one after the other instead of one inside the other.
inline void ResumeInPlace(std::coroutine_handle<> handle) noexcept {
  ResumptionQueue& queue = resumptions;
  if (queue.running) {
    try {
      queue.items.push_back(handle);
    } catch (...) {
      handle.resume();  // out of memory: deeper stack rather than a lost coroutine
    }
    return;
  }
  queue.running = true;
  handle.resume();
  queue.Drain();
}

// While it lives, coroutines resumed on this thread wait until it ends. A completion
// handler that ends a task and then changes the state of its object holds one, so that
// the waiting coroutine sees the object as the handler leaves it.
class ResumeLater {
 public:
  ResumeLater() noexcept : owner_(!resumptions.running) { resumptions.running = true; }
  ~ResumeLater() {
    if (owner_) resumptions.Drain();
  }
  ResumeLater(const ResumeLater&) = delete;
  ResumeLater& operator=(const ResumeLater&) = delete;

 private:
  bool owner_;
};

struct Unit {};

template <class T>
class TaskState {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

  bool IsDone() const noexcept { return done_.load(std::memory_order_acquire); }

  // The coroutine's own result, stored before it ends (promise only: no other thread
  // can see the state change before Complete publishes it).
  void StoreValue(Value value) { value_.emplace(std::move(value)); }
  void StoreException(std::exception_ptr error) noexcept { error_ = std::move(error); }

  // Ends the operation with this result (TaskCompletionSource). Throws
  // TaskAlreadyCompleted, changing nothing, when it has ended already.
  void Resolve(Value value) {
    std::unique_lock lock(mutex_);
    if (IsDone()) throw TaskAlreadyCompleted();
    value_.emplace(std::move(value));
    Finish(lock);
  }

  void Reject(std::exception_ptr error) {
    std::unique_lock lock(mutex_);
    if (IsDone()) throw TaskAlreadyCompleted();
    error_ = std::move(error);
    Finish(lock);
  }

  // Ends the operation with what StoreValue or StoreException left (promise only).
  void Complete() {
    std::unique_lock lock(mutex_);
    if (IsDone()) throw TaskAlreadyCompleted();
    Finish(lock);
  }

  // Runs the callback once the operation has ended: at once, on this thread, when it has
  // already ended; otherwise on the thread that ends it.
  void OnCompleted(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!IsDone()) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // Registers a suspended coroutine to be resumed when the operation ends. Returns false,
  // registering nothing, when it has ended meanwhile (the coroutine then goes on at once).
  bool AddWaiter(std::coroutine_handle<> handle) {
    std::lock_guard lock(mutex_);
    if (IsDone()) return false;
    if (!waiter_) {
      waiter_ = handle;
    } else {
      callbacks_.push_back([handle] { ResumeInPlace(handle); });
    }
    return true;
  }

  void Wait() const {
    if (IsDone()) return;
    // Whatever the network thread would wait for needs that thread to end it.
    if (IsNetworkThread()) {
      throw std::logic_error("a task cannot be waited for on the network thread: co_await it");
    }
    std::unique_lock lock(mutex_);
    ++blocked_;
    done_changed_.wait(lock, [this] { return IsDone(); });
    --blocked_;
  }

  // The failure of an ended task, or none. Does not wait.
  std::exception_ptr Exception() const { return IsDone() ? error_ : std::exception_ptr(); }

  // Waits, then gives the result or rethrows the failure.
  Value Get() const {
    Wait();
    return Result();
  }

  // The result of an ended task; rethrows its failure. Nothing changes an ended task's
  // result, so no lock is needed to read it.
  Value Result() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  // Publishes the end and runs what waited for it, outside the lock. A callback that
  // throws does not keep the others from running; the first such failure reaches the
  // code that ended the task, which has ended all the same.
  void Finish(std::unique_lock<std::mutex>& lock) {
    done_.store(true, std::memory_order_release);
    const std::coroutine_handle<> waiter = std::exchange(waiter_, nullptr);
    std::vector<std::function<void()>> callbacks;
    callbacks.swap(callbacks_);
    const bool notify = blocked_ > 0;
    lock.unlock();
    if (notify) done_changed_.notify_all();
    if (waiter) ResumeInPlace(waiter);
    std::exception_ptr failure;
    for (auto& callback : callbacks) {
      try {
        callback();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable done_changed_;
  mutable int blocked_ = 0;  // threads in Wait
  std::atomic<bool> done_{false};
  std::optional<Value> value_;
  std::exception_ptr error_;
  std::coroutine_handle<> waiter_;  // the usual single co_await, without a callback object
  std::vector<std::function<void()>> callbacks_;
};

template <class T>
class TaskPromiseBase {
 public:
  std::suspend_never initial_suspend() noexcept { return {}; }

  // The body's locals are gone by now, so a continuation never sees a half-ended frame.
  // Only this promise ends its state, so the end cannot come twice; a failing OnCompleted
  // callback has nobody here to reach, and the other callbacks have run regardless.
  std::suspend_never final_suspend() noexcept {
    try {
      state_->Complete();
    } catch (...) {
    }
    return {};
  }

  void unhandled_exception() noexcept { state_->StoreException(std::current_exception()); }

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
    state->Resolve(std::move(value));
    return Task(std::move(state));
  }

  static Task FromException(std::exception_ptr error) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->Reject(std::move(error));
    return Task(std::move(state));
  }

  bool IsCompleted() const { return state_->IsDone(); }
  bool IsFaulted() const { return state_->Exception() != nullptr; }

  // The failure of an ended task, or none. Does not wait.
  std::exception_ptr Exception() const { return state_->Exception(); }

  // Blocks the calling thread until the task has ended. On the network thread, a task
  // that has not ended yet is a std::logic_error: what it waits for needs that thread.
  void Wait() const { state_->Wait(); }

  // Waits, then returns the result or rethrows the failure.
  Value Get() const { return state_->Get(); }

  // Runs the callback once the task has ended: at once when it has already ended,
  // otherwise on the thread that ends it.
  void OnCompleted(std::function<void()> callback) const {
    state_->OnCompleted(std::move(callback));
  }

  // co_await: goes on at once, on this thread, when the task has already ended;
  // otherwise the awaiting coroutine is resumed on the thread that ends it.
  auto operator co_await() const {
    // Holds the state itself: the awaited Task object may be replaced meanwhile.
    struct Awaiter {
      std::shared_ptr<detail::TaskState<T>> state;
      bool await_ready() const noexcept { return state->IsDone(); }
      bool await_suspend(std::coroutine_handle<> handle) const { return state->AddWaiter(handle); }
      T await_resume() const {
        if constexpr (std::is_void_v<T>) {
          state->Result();
        } else {
          return state->Result();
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
  void return_value(T value) { this->state_->StoreValue(std::move(value)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object() { return Task<void>(this->state_); }
  void return_void() { this->state_->StoreValue({}); }
};

}  // namespace detail

inline Task<void> CompletedTask() {
  auto state = std::make_shared<detail::TaskState<void>>();
  state->Resolve({});
  return Task<void>(std::move(state));
}

// Ends a task from callback-style code, such as a completion handler of a socket. Ending
// it a second time throws TaskAlreadyCompleted and changes nothing. A coroutine that
// waits for the task runs in place, on the calling thread, before or after the call
// returns (see ResumeInPlace); a callback of OnCompleted runs inside the call, and the
// first failure of such a callback is rethrown once the task has ended.
template <class T = void>
class TaskCompletionSource {
 public:
  using Value = typename detail::TaskState<T>::Value;

  Task<T> GetTask() const { return Task<T>(state_); }

  void SetResult(Value value = {}) { state_->Resolve(std::move(value)); }

  void SetException(std::exception_ptr error) { state_->Reject(std::move(error)); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_ = std::make_shared<detail::TaskState<T>>();
};

}  // namespace ft
