#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

#include <fstream>

namespace ft {

namespace {

// The most descriptors a process may have at all (an unlimited hard limit cannot be the soft
// one).
rlim_t SystemMaximum() {
  std::ifstream file("/proc/sys/fs/nr_open");
  rlim_t most = 0;
  if (file >> most && most > 0) return most;
  return 1 << 20;
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) target = SystemMaximum();
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

}  // namespace ft
