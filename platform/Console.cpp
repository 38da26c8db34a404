#include "platform/Console.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <utility>

namespace ft {

namespace {

// Bytes that may wait for the writer before a producer has to wait for room.
constexpr std::size_t Capacity = 256 * 1024;

// Text handed over waits in `pending`. Whichever caller finds no writer active becomes the
// writer and writes the buffer out, batch after batch, so that lines queued meanwhile
// leave together in one system call; the other callers go on at once, so a lone or
// dominant producer never waits for a thread of its own, and nobody is woken per line.
//
// The buffer is bounded: a caller whose text does not fit waits until the writer has made
// room. The writer leaves once the buffer is empty, or, after its own text is out, as
// soon as a caller waits for room: that caller then takes over, so no caller stays the
// writer for long on behalf of faster producers. Whenever `writing` turns false with
// text pending, some waiting caller takes it over; so nothing handed over stays unwritten
// once every caller has returned.
struct Output {
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;
  // The batch being written: touched only by the writer, outside the lock. Swapped with
  // `pending`, so that both keep their capacity and a steady flow allocates nothing.
  std::string batch;
  bool writing = false;
  // Callers blocked in `changed`; the writer only notifies when there are some.
  int waiting = 0;
  int waitingForRoom = 0;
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

void Wait(Output& out, std::unique_lock<std::mutex>& lock, bool forRoom) {
  ++out.waiting;
  if (forRoom) ++out.waitingForRoom;
  out.changed.wait(lock);
  if (forRoom) --out.waitingForRoom;
  --out.waiting;
}

// Called with the lock held and `writing` false; returns with the lock held and
// `writing` false again.
void WriteOut(Output& out, std::unique_lock<std::mutex>& lock, std::uint64_t mine) {
  out.writing = true;
  std::string& batch = out.batch;
  while (!out.pending.empty()) {
    if (out.writtenBytes >= mine && out.waitingForRoom > 0) break;
    batch.swap(out.pending);
    std::function<void(std::string_view)> sink;
    if (out.sink) sink = out.sink;
    lock.unlock();
    if (sink) {
      sink(batch);
    } else {
      WriteAllToStandardOutput(batch);
    }
    lock.lock();
    out.writtenBytes += batch.size();
    batch.clear();
    // One huge text must not keep its memory for the rest of the process.
    if (batch.capacity() > 2 * Capacity) batch.shrink_to_fit();
    if (out.waiting > 0) out.changed.notify_all();
  }
  out.writing = false;
  if (!out.pending.empty() && out.waiting > 0) out.changed.notify_all();
}

// Hands the text (and a line end) over; with `untilOut`, returns only once it is written.
void Emit(std::string_view text, bool lineEnd, bool untilOut) {
  Output& out = TheOutput();
  const std::size_t size = text.size() + (lineEnd ? 1 : 0);
  std::unique_lock lock(out.mutex);
  // A text larger than the whole buffer still goes in once the buffer is empty.
  while (out.writing && !out.pending.empty() && out.pending.size() + size > Capacity) {
    Wait(out, lock, true);
  }
  out.pending.append(text);
  if (lineEnd) out.pending.push_back('\n');
  out.queuedBytes += size;
  const std::uint64_t mine = out.queuedBytes;
  while (out.writing) {
    if (!untilOut) return;
    if (out.writtenBytes >= mine) return;
    Wait(out, lock, false);
  }
  // The writer may have left with this text still pending, for this caller to take over.
  if (out.writtenBytes < mine || !out.pending.empty()) WriteOut(out, lock, mine);
}

}  // namespace

void Console::WriteLine(std::string_view text) { Emit(text, true, false); }

void Console::Write(std::string_view text) {
  if (text.empty()) return;
  Emit(text, false, true);
}

void Console::Flush() { Emit({}, false, true); }

std::optional<std::string> Console::ReadLine() {
  Flush();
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
