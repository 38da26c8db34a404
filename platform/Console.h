#pragma once

// Standard input and output for the console program. Every line goes out whole, with its
// line end, and is flushed at once; lines of different threads never interleave and the
// lines of one thread keep their order. Lines that queue up while a write is in progress
// may leave together in the next single write, so a flood of progress lines costs fewer
// system calls than lines.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ft {

class Console {
 public:
  // Writes the text and a line end. Any thread.
  static void WriteLine(std::string_view text);

  // Writes the text without a line end and flushes it before returning (the prompt).
  static void Write(std::string_view text);

  // Reads one line without its line end ("\n" or "\r\n"); none once input has ended.
  static std::optional<std::string> ReadLine();

  // Sends every later write to the sink instead of standard output (tests). The sink
  // gets whole writes, never parts of a line.
  static void SetOutputForTesting(std::function<void(std::string_view)> sink);
};

}  // namespace ft
