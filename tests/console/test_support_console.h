#pragma once

// Console capture, process-long objects and scratch folders for the console tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Console.h"

namespace ft::test {

using namespace std::chrono_literals;

// How long any single wait of a test may take before it fails with "did not finish".
inline constexpr std::chrono::seconds Patience{20};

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
    Console::SetOutputForTesting([&capture](std::string_view text) { capture.Append(text); });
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

  // Waits until `line` has been written at least `times` times; false after the patience.
  bool WaitForLine(std::string_view line, std::size_t times = 1) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, Patience, [&] {
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
    });
  }

  // Waits until the lines written so far satisfy `done`; false after the patience.
  template <class Predicate>
  bool WaitUntil(Predicate done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, Patience, [&] { return done(lines); });
  }

  // Waits until at least `count` lines have been written; false after the patience.
  bool WaitForCount(std::size_t count) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, Patience, [&] { return lines.size() >= count; });
  }

  // Waits for a line that starts with `prefix` at index `from` or later; its index, or -1.
  std::ptrdiff_t WaitForPrefix(std::string_view prefix, std::size_t from = 0) const {
    std::unique_lock lock(mutex);
    std::ptrdiff_t found = -1;
    changed.wait_for(lock, Patience, [&] {
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) {
          found = static_cast<std::ptrdiff_t>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Append(std::string_view text) {
    std::lock_guard lock(mutex);
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      // The console hands over whole lines only; a prompt would be the one exception.
      if (end == std::string_view::npos) {
        lines.emplace_back(text);
        break;
      }
      lines.emplace_back(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    changed.notify_all();
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

// A fresh folder that becomes the working directory for the rest of the test's process.
inline std::filesystem::path EnterScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ft-console-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  std::filesystem::current_path(pattern);
  return pattern;
}

// `size` bytes whose values differ from block to block, so a frame in the wrong place
// or a shifted byte shows.
inline std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The numbers in lines are written by the user's culture; the expected lines of these
// tests are written for the invariant one. Must run before anything reads the culture.
inline void UseInvariantCulture() { ::setenv("LC_ALL", "C", 1); }

}  // namespace ft::test
