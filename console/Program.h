#pragma once

#include "platform/Task.h"

namespace ft {

// The console program: starts the listening role, asks for the other computer's address,
// starts the connecting role when one is given, then sends one file per console line.
class Program {
 public:
  Program() = delete;

  // Runs the start-up and the console loop on the calling thread (the main thread: the
  // loop blocks on console reads and on each transfer). Once standard input has ended
  // nothing more is read, and the task waits for ever while the listening role goes on
  // accepting and receiving. A failure that escapes ends the task.
  static Task<void> Main();
};

}  // namespace ft
