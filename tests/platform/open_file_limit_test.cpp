// Running out of descriptors: the program raises its limit, and the listener waits out a
// shortage instead of ending or spinning.

#include "platform/OpenFileLimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpListener.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/raw_peer.h"

// Present when the program runs under UndefinedBehaviorSanitizer.
extern "C" __attribute__((weak)) unsigned long __ubsan_vptr_type_cache[];

namespace ft {
namespace {

using namespace std::chrono_literals;
using namespace ft::test;

// Sets the soft limit on open files for the test, and puts the old one back after it.
class SoftOpenFileLimit {
 public:
  explicit SoftOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ADD_FAILURE() << "setrlimit: " << errno;
  }
  ~SoftOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& Saved() const { return saved_; }

 private:
  rlimit saved_{};
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own
}

std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class OpenFileLimit : public BoundedTest {};

TEST_F(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  SoftOpenFileLimit lowered(256);
  std::uint64_t inForce = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(inForce, now.rlim_cur);
  EXPECT_EQ(now.rlim_max, lowered.Saved().rlim_max);
}

// Idle connections and other descriptors take every one the process may open; a further
// connection waits in the listening socket's queue while the accept loop pauses between
// tries, and is taken and served once descriptors are free again.
TEST_F(OpenFileLimit, TheAcceptLoopWaitsOutAShortageOfDescriptorsAndGoesOn) {
  // The sanitizer's check of dynamic types probes memory through a pipe of its own: with no
  // descriptor left it reports a sound object as one with an invalid vptr.
  if (__ubsan_vptr_type_cache != nullptr) {
    GTEST_SKIP() << "needs free descriptors under UndefinedBehaviorSanitizer";
  }
  HttpListener listener;
  listener.AddPrefix("http://127.0.0.1:0/");
  listener.Start();
  const std::uint16_t port = listener.LocalPorts().at(0);

  const std::size_t before = OpenDescriptors();
  SoftOpenFileLimit lowered(before + 64);
  // Each idle connection takes two descriptors here: ours and the one the listener accepted.
  constexpr std::size_t kIdle = 20;
  std::vector<std::unique_ptr<RawWebSocket>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(RawWebSocket::ConnectTcp(port));
    ASSERT_TRUE(idle.back());
  }
  for (auto waited = 0ms; OpenDescriptors() < before + 2 * kIdle; waited += 10ms) {
    if (waited > 10s) DidNotFinish("accepting the idle connections");
    std::this_thread::sleep_for(10ms);
  }
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(fillers.empty());

  // The last free descriptor goes to our end of the new connection: the listener has none.
  ::close(fillers.back());
  fillers.pop_back();
  auto late = RawWebSocket::ConnectTcp(port);
  ASSERT_TRUE(late && late->SendRaw("GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  Task<std::shared_ptr<HttpListenerContext>> next = listener.GetContextAsync();

  // Half a second of failing accepts: a loop that spun would use all of it.
  const auto cpuBefore = ProcessCpuTime();
  std::this_thread::sleep_for(500ms);
  const auto cpuUsed = ProcessCpuTime() - cpuBefore;
  EXPECT_FALSE(next.IsCompleted());
  EXPECT_LT(cpuUsed, 250ms);

  for (int i = 0; i < 16; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  auto context = Await(next);
  EXPECT_EQ(context->Request()->Url()->PathAndQuery(), "/late");
  context->Response()->SetStatusCode(200);
  Await(context->Response()->CloseAsync("served"));
  const std::string answer = late->ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("served"), std::string::npos) << answer;

  for (int fd : fillers) ::close(fd);
  std::printf("%zu descriptors allowed; CPU time while the accept failed: %lld ms of 500\n",
              static_cast<std::size_t>(before + 64),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(cpuUsed).count()));
}

}  // namespace
}  // namespace ft
