#pragma once

// What the program's console writes, captured for a test.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Console.h"
#include "tests/support/bounded_wait.h"

namespace ft::test {

// Keeps an object until the process ends. The channel's loops and handlers run on the
// thread pool until then and hold raw pointers to the roles, so nothing they touch may be
// destroyed when a test returns. The holder stays reachable, so leak checkers stay quiet.
template <class T>
T& KeepForProcess(std::shared_ptr<T> object) {
  static auto* holder = new std::vector<std::shared_ptr<void>>;
  static auto* holderMutex = new std::mutex;
  std::lock_guard lock(*holderMutex);
  holder->push_back(object);
  return *object;
}

// Every line that the console writes from the moment it is installed, in order.
class ConsoleCapture {
 public:
  // Replaces the console's output for the rest of the process.
  static ConsoleCapture& Install() {
    auto& capture = KeepForProcess(std::make_shared<ConsoleCapture>());
    Console::SetOutputForTesting([&capture](std::string_view written) { capture.Append(written); });
    return capture;
  }

  // The reads below first let every line handed to the console so far reach the capture: a
  // line written while another thread writes may still wait in the console's queue when
  // its WriteLine returns.
  std::vector<std::string> Lines() const {
    Console::Flush();
    std::lock_guard lock(mutex);
    return lines;
  }

  // Everything written, as it was written.
  std::string Text() const {
    Console::Flush();
    std::lock_guard lock(mutex);
    return text;
  }

  // Forgets what was written so far.
  void Clear() {
    std::lock_guard lock(mutex);
    lines.clear();
    text.clear();
  }

  // Lines from `from` on.
  std::vector<std::string> LinesFrom(std::size_t from) const {
    Console::Flush();
    std::lock_guard lock(mutex);
    if (from >= lines.size()) return {};
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  }

  std::size_t Count() const {
    Console::Flush();
    std::lock_guard lock(mutex);
    return lines.size();
  }

  // How many lines equal `line`.
  std::size_t CountOf(std::string_view line) const {
    Console::Flush();
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // The waits below fail the test with "<what> did not finish" when what they wait for
  // has not been written within kBound.

  // Waits until `line` has been written at least `times` times.
  void WaitForLine(std::string_view line, std::size_t times = 1) const {
    WaitFor(
        times == 1 ? Quoted("the line ", line) : Quoted(std::to_string(times) + " lines ", line),
        [&](const std::vector<std::string>& written) {
          return static_cast<std::size_t>(std::count(written.begin(), written.end(), line)) >=
                 times;
        });
  }

  // Waits until the lines written so far satisfy `done`, which `what` describes.
  template <class Predicate>
  void WaitUntil(Predicate done, std::string_view what) const {
    WaitFor(what, done);
  }

  // Waits until at least `count` lines have been written.
  void WaitForCount(std::size_t count) const {
    WaitFor(std::to_string(count) + " lines",
            [&](const std::vector<std::string>& written) { return written.size() >= count; });
  }

 private:
  void Append(std::string_view written) {
    std::lock_guard lock(mutex);
    text.append(written);
    std::string_view rest = written;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // The console hands over whole lines only; a prompt would be the one exception.
      if (end == std::string_view::npos) {
        lines.emplace_back(rest);
        break;
      }
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    changed.notify_all();
  }

  static std::string Quoted(std::string_view before, std::string_view text) {
    return std::string(before) + "\"" + std::string(text) + "\"";
  }

  // Waits until `done` holds for the lines; shows the last lines written before it
  // reports a wait that ran out.
  template <class Predicate>
  void WaitFor(std::string_view what, Predicate done) const {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, kBound, [&] { return done(lines); })) return;
    constexpr std::size_t kShown = 25;
    std::printf("The console's last lines, of %zu:\n", lines.size());
    for (std::size_t i = lines.size() > kShown ? lines.size() - kShown : 0; i < lines.size(); ++i) {
      std::printf("  %s\n", lines[i].c_str());
    }
    DidNotFinish(what);
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
  std::string text;
};

}  // namespace ft::test
