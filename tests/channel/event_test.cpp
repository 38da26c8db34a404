/*
 * Checks how Event keeps its handler list and calls it: in subscription order, on the raising
 * thread, with the sender and argument passed by reference. The single-threaded tests subscribe
 * small recording lambdas, raise once or twice and compare the recorded calls with an exact list.
 * They also fix what a raise does when a handler throws or subscribes another one. The last two
 * tests subscribe from several threads released together by a latch, join them all, and then judge
 * the list by one final raise.
 */
#include "channel/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ft {
namespace {

struct Source {
  int id = 0;
};

using IntEvent = Event<Source, int>;

TEST(Event, RaisingWithoutHandlersDoesNothing) {
  IntEvent event;
  Source source;
  EXPECT_FALSE(event.HasHandlers());
  EXPECT_NO_THROW(event.Raise(source, 1));
}

TEST(Event, CallsHandlersInSubscriptionOrderWithSenderAndArgument) {
  IntEvent event;
  Source source{7};
  std::vector<std::string> calls;
  // Builds a handler that logs under the given name; with sender id 7 and value 42, "a" logs
  // "a:7:42". The name is captured by copy because the parameter is gone by the time the handler
  // runs.
  auto record = [&calls](std::string name) {
    return [&calls, name](Source& sender, const int& value) {
      calls.push_back(name + ":" + std::to_string(sender.id) + ":" + std::to_string(value));
    };
  };
  auto first = record("a");
  event += first;
  event.Subscribe(record("b"));
  (event += record("c")) += first;  // a handler added twice is called twice
  EXPECT_TRUE(event.HasHandlers());

  event.Raise(source, 42);
  EXPECT_EQ(calls, (std::vector<std::string>{"a:7:42", "b:7:42", "c:7:42", "a:7:42"}));
}

TEST(Event, PassesTheSenderAndArgumentObjectsThemselves) {
  Event<Source, EventArgs> event;
  Source source;
  EventArgs args;
  const Source* seenSender = nullptr;
  const EventArgs* seenArgs = nullptr;
  event += [&](Source& sender, const EventArgs& a) {
    seenSender = &sender;
    seenArgs = &a;
  };
  event.Raise(source, args);
  // Addresses are compared, since a copy would have equal contents and slip through a comparison
  // by value.
  EXPECT_EQ(seenSender, &source);
  EXPECT_EQ(seenArgs, &args);
}

TEST(Event, AnEmptyHandlerIsIgnored) {
  IntEvent event;
  Source source;
  event += IntEvent::Handler();
  EXPECT_FALSE(event.HasHandlers());
  EXPECT_NO_THROW(event.Raise(source, 1));
}

TEST(Event, AThrowingHandlerEndsTheRaiseAndItsFailureReachesTheCaller) {
  IntEvent event;
  Source source;
  std::vector<int> calls;
  event += [&](Source&, const int& value) { calls.push_back(value); };
  event += [&](Source&, const int& value) {
    calls.push_back(100 + value);
    // Throws for the value 1 only, so the same handlers can run to the end in the second raise.
    if (value == 1) throw std::domain_error("handler failed");
  };
  event += [&](Source&, const int& value) { calls.push_back(200 + value); };

  EXPECT_THROW(event.Raise(source, 1), std::domain_error);
  // The second handler logs 100 + 1 before it throws, and the third, which would log 201, is not
  // reached.
  EXPECT_EQ(calls, (std::vector<int>{1, 101}));

  // The list is untouched: the next raise calls every handler again.
  calls.clear();
  event.Raise(source, 2);
  EXPECT_EQ(calls, (std::vector<int>{2, 102, 202}));
}

TEST(Event, AHandlerAddedDuringARaiseIsCalledFromTheNextRaiseOn) {
  IntEvent event;
  Source source;
  std::vector<std::string> calls;
  bool added = false;
  event += [&](Source&, const int& value) {
    calls.push_back("outer" + std::to_string(value));
    // Without this flag the second raise would add one more "late" handler.
    if (!added) {
      added = true;
      // Subscribes from inside Raise, which would deadlock if Raise held a plain mutex that the
      // subscription needs too.
      event += [&](Source&, const int& v) { calls.push_back("late" + std::to_string(v)); };
    }
  };
  // Subscribed before the first raise, so it stays ahead of the "late" handler in the second.
  event += [&](Source&, const int& value) { calls.push_back("second" + std::to_string(value)); };

  event.Raise(source, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"outer1", "second1"}));
  calls.clear();
  event.Raise(source, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"outer2", "second2", "late2"}));
}

TEST(Event, ConcurrentSubscriptionsLoseNoHandler) {
  constexpr int kThreads = 8;
  constexpr int kHandlersPerThread = 200;
  IntEvent event;
  Source source;
  // One counter per handler, sized up front because atomics can't be moved by a growing vector.
  std::vector<std::atomic<int>> calls(kThreads * kHandlersPerThread);
  std::atomic<bool> subscribing{true};
  // The extra place is for the raiser, which starts together with the subscribers.
  std::latch start(kThreads + 1);

  // A raise running beside the subscriptions sees whole lists only, never a torn one.
  std::thread raiser([&] {
    start.arrive_and_wait();
    while (subscribing.load()) event.Raise(source, -1);
  });
  std::vector<std::thread> subscribers;
  for (int t = 0; t < kThreads; ++t) {
    subscribers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kHandlersPerThread; ++i) {
        // Gives each handler a number of its own: thread 2, step 5 becomes 2 * 200 + 5 = 405.
        int id = t * kHandlersPerThread + i;
        // The raiser passes -1, which is not counted, so the counters show just the single raise
        // with 0 at the end.
        event += [&calls, id](Source&, const int& value) {
          if (value >= 0) calls[id].fetch_add(1);
        };
      }
    });
  }
  for (auto& subscriber : subscribers) subscriber.join();
  // Cleared after the joins, so the raiser keeps going for as long as handlers are being added.
  subscribing.store(false);
  raiser.join();

  event.Raise(source, 0);
  std::set<int> missing;
  std::set<int> repeated;
  for (int id = 0; id < kThreads * kHandlersPerThread; ++id) {
    if (calls[id].load() == 0) missing.insert(id);
    if (calls[id].load() > 1) repeated.insert(id);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " handlers lost";
  EXPECT_TRUE(repeated.empty()) << repeated.size() << " handlers added more than once";
}

TEST(Event, AnOrderOfOneThreadsSubscriptionsSurvivesConcurrentOnes) {
  constexpr int kThreads = 4;
  constexpr int kHandlersPerThread = 100;
  IntEvent event;
  Source source;
  // Needs no lock: the handlers that write here run in the one raise below, on the test thread,
  // after the joins.
  std::vector<std::vector<int>> order(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> subscribers;
  for (int t = 0; t < kThreads; ++t) {
    subscribers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kHandlersPerThread; ++i) {
        event += [&order, t, i](Source&, const int&) { order[t].push_back(i); };
      }
    });
  }
  for (auto& subscriber : subscribers) subscriber.join();

  event.Raise(source, 0);
  std::vector<int> expected(kHandlersPerThread);
  for (int i = 0; i < kHandlersPerThread; ++i) expected[i] = i;
  // The threads' handlers may be interleaved in any way, but each thread's own must come out as 0,
  // 1, ... 99.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(order[t], expected) << "thread " << t;
}

}  // namespace
}  // namespace ft
