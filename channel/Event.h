#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
template <class Sender, class Args>
class Event {
 public:
  using Handler = std::function<void(Sender& sender, const Args& args)>;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Adds the handler at the end; a handler added twice is called twice. An empty handler
  // is ignored, since calling it could only throw.
  void Subscribe(Handler handler) {
    if (!handler) return;
    std::shared_ptr<const HandlerList> current = handlers_.load();
    for (;;) {
      auto next =
          current ? std::make_shared<HandlerList>(*current) : std::make_shared<HandlerList>();
      next->push_back(handler);
      // Another thread may have installed its own list since the load; build again on
      // that one rather than overwrite it.
      if (handlers_.compare_exchange_weak(current,
                                          std::shared_ptr<const HandlerList>(std::move(next)))) {
        return;
      }
    }
  }

  Event& operator+=(Handler handler) {
    Subscribe(std::move(handler));
    return *this;
  }

  bool HasHandlers() const {
    std::shared_ptr<const HandlerList> current = handlers_.load();
    return current && !current->empty();
  }

  // Calls every handler of the list as it stands now, on this thread. A handler that
  // throws ends the raise: the handlers after it are not called, and the exception goes
  // to the caller.
  void Raise(Sender& sender, const Args& args) const {
    std::shared_ptr<const HandlerList> snapshot = handlers_.load();
    if (!snapshot) return;
    for (const Handler& handler : *snapshot) handler(sender, args);
  }

 private:
  using HandlerList = std::vector<Handler>;

  std::atomic<std::shared_ptr<const HandlerList>> handlers_;
};

}  // namespace ft
