#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace ft {

// The empty event argument, and the common base of the channel's event records, so that a
// record's Equals can be handed any event argument at all.
struct EventArgs {
  EventArgs() = default;
  EventArgs(const EventArgs&) = default;
  EventArgs& operator=(const EventArgs&) = default;
  virtual ~EventArgs() = default;
};

// A list of handlers called synchronously, in the order they were added, with the sender
// and the event's argument.
//
// Thread safety: handlers may be added from any thread at any time, also during a raise,
// and none is lost. A raise calls the list as it stood when the raise began, so a handler
// added meanwhile is called from the next raise on. Nothing removes a handler.
//
// The list is persistent: each addition makes a new list (a node holding the new handler
// whose tail is the current list) and installs it with a compare-and-swap, retried from
// the then current list. Lists are never changed once installed, so a raise needs no lock.
// (std::atomic<std::shared_ptr> would do the same, but libstdc++ 12 guards it with a
// pointer-bit spin lock whose load releases it with relaxed order, which ThreadSanitizer
// rightly reports as a race.)
template <class Sender, class Args>
class Event {
 public:
  using Handler = std::function<void(Sender& sender, const Args& args)>;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  ~Event() {
    const Node* node = newest_.load(std::memory_order_acquire);
    while (node != nullptr) {
      const Node* older = node->older;
      delete node;
      node = older;
    }
  }

  // Adds the handler at the end; a handler added twice is called twice. An empty handler
  // is ignored, since calling it could only throw.
  void Subscribe(Handler handler) {
    if (!handler) return;
    auto* node = new Node{std::move(handler), newest_.load(std::memory_order_acquire), 0};
    do {
      node->count = node->older == nullptr ? 1 : node->older->count + 1;
      // On failure node->older becomes the list another thread installed meanwhile.
    } while (!newest_.compare_exchange_weak(node->older, node, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
  }

  Event& operator+=(Handler handler) {
    Subscribe(std::move(handler));
    return *this;
  }

  bool HasHandlers() const { return newest_.load(std::memory_order_acquire) != nullptr; }

  // Calls every handler of the list as it stands now, on this thread. A handler that
  // throws ends the raise: the handlers after it are not called, and the exception goes
  // to the caller.
  void Raise(Sender& sender, const Args& args) const {
    const Node* newest = newest_.load(std::memory_order_acquire);
    if (newest == nullptr) return;

    // The list links newest to oldest; handlers are called oldest first. Events have a
    // handful of handlers, so the order is put together on the stack.
    constexpr std::size_t kOnStack = 8;
    std::array<const Node*, kOnStack> onStack;
    std::vector<const Node*> onHeap;
    const Node** ordered = onStack.data();
    if (newest->count > kOnStack) {
      onHeap.resize(newest->count);
      ordered = onHeap.data();
    }
    std::size_t position = newest->count;
    for (const Node* node = newest; node != nullptr; node = node->older) ordered[--position] = node;

    for (std::size_t i = 0; i < newest->count; ++i) ordered[i]->handler(sender, args);
  }

 private:
  struct Node {
    Handler handler;
    const Node* older;  // the list this one was made from
    std::size_t count;  // handlers in the list that ends here
  };

  std::atomic<const Node*> newest_{nullptr};
};

}  // namespace ft
