#pragma once

// Standard input and output for the console program. Every line goes out whole, with its
// line end; lines of different threads never interleave and the lines of one thread keep
// their order. The caller that finds the output idle writes at once, itself, without a
// hand-off to another thread; lines that queue up while a write is in progress leave
// together in the next single write, made by the caller that is writing, so a flood of
// progress lines costs fewer system calls than lines and never a thread switch per line.
// The queue holds a few hundred KiB at most: a producer faster than the terminal waits for
// room, so memory stays flat however slow the terminal is.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ft {

class Console {
 public:
  // Writes the text and a line end. Any thread. Returns once the line is out, or once it
  // is queued behind a write in progress that another caller makes; the line then leaves
  // in one of the next writes, before the callers that are writing at the moment return.
  static void WriteLine(std::string_view text);

  // Writes the text without a line end and returns only once it is out (the prompt).
  static void Write(std::string_view text);

  // Returns once everything handed over before the call is out.
  static void Flush();

  // Flushes, then reads one line without its line end ("\n" or "\r\n"); none once
  // input has ended.
  static std::optional<std::string> ReadLine();

  // Sends every later write to the sink instead of standard output (tests). The sink
  // gets whole writes, never parts of a line.
  static void SetOutputForTesting(std::function<void(std::string_view)> sink);
};

}  // namespace ft
