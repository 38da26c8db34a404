#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "console/Program.h"
#include "platform/OpenFileLimit.h"

int main() {
  // A peer that vanishes, or a console that goes away, must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Idle or turned-away peers must not use up the descriptors that the kept peer needs.
  ft::RaiseOpenFileLimit();
  try {
    ft::Program::Main().Get();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    // The pool's threads still run: leave without destroying what they use.
    std::_Exit(1);
  }
  return 0;
}
