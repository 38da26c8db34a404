#include "platform/Console.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <utility>

namespace ft {

namespace {

// Lines that callers hand over while a write is in progress wait in `pending`; whichever
// thread finds no writer active becomes the writer and drains the buffer until it is
// empty, so the queued lines leave together in one system call and none waits for a
// turn of its own. Every caller returns only once its own text is out, so a line is
// visible when WriteLine returns, and a thread's lines keep their order.
struct Output {
  std::mutex mutex;
  std::condition_variable written;
  std::string pending;
  bool writing = false;
  // Bytes handed over and bytes written since the start; a caller's text is out once
  // `writtenBytes` has reached the count that its append made.
  std::uint64_t queuedBytes = 0;
  std::uint64_t writtenBytes = 0;
  std::function<void(std::string_view)> sink;
};

Output& TheOutput() {
  // Never destroyed: pool threads may still print while the process exits.
  static Output* output = new Output;
  return *output;
}

void WriteAllToStandardOutput(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Nobody reads the output any more (a closed pipe, a full disk): there is no one to
      // tell, and the program's work does not depend on its console.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void Emit(std::string_view text) {
  Output& out = TheOutput();
  std::unique_lock lock(out.mutex);
  out.pending.append(text);
  out.queuedBytes += text.size();
  const std::uint64_t mine = out.queuedBytes;
  if (out.writing) {
    out.written.wait(lock, [&] { return out.writtenBytes >= mine; });
    return;
  }
  out.writing = true;
  while (!out.pending.empty()) {
    std::string batch;
    batch.swap(out.pending);
    std::function<void(std::string_view)> sink = out.sink;
    lock.unlock();
    if (sink) {
      sink(batch);
    } else {
      WriteAllToStandardOutput(batch);
    }
    lock.lock();
    out.writtenBytes += batch.size();
    out.written.notify_all();
  }
  out.writing = false;
}

}  // namespace

void Console::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Emit(line);
}

void Console::Write(std::string_view text) {
  if (text.empty()) return;
  Emit(text);
}

std::optional<std::string> Console::ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Console::SetOutputForTesting(std::function<void(std::string_view)> sink) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mutex);
  out.sink = std::move(sink);
}

}  // namespace ft
