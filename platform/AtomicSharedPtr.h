#pragma once

// A shared pointer that threads read and replace in single indivisible steps.
// std::atomic<std::shared_ptr> would do, but GCC 12's version releases its internal lock
// with an ordering that ThreadSanitizer reports as a race; a lock held only for the copy
// of the pointer is as cheap here and visible to every tool. The lock is never held while
// anything else runs, so no caller can block another for longer than a pointer copy.

#include <memory>
#include <mutex>
#include <utility>

namespace ft {

template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
    // The old object, if this was its last owner, is destroyed outside the lock.
  }

  // Replaces the value with `desired` only while it still points to the object that
  // `expected` points to (identity, not equality); otherwise `expected` receives the
  // current value. Returns whether it replaced.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      if (value_ != expected) {
        expected = value_;
        return false;
      }
      old = std::exchange(value_, std::move(desired));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace ft
