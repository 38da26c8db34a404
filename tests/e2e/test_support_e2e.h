#pragma once

// Helpers for the end-to-end tests: copies of the program as child processes with their
// standard input and output on pipes, each in its own temporary working directory; files
// of random bytes and their comparison. Every wait is bounded; one that runs out shows
// what the copy printed last and fails the test with "did not finish".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace ft::test {

// The prompt ends without a line end, so whatever is printed next shares its line.
inline constexpr std::string_view kPrompt = "连接对方IP（其中一方输入即可，无需输入请按回车）：";

// Writes `size` random bytes (seeded, so a failure can be replayed) in blocks.
inline void WriteRandomFile(const std::filesystem::path& path, std::uint64_t size,
                            std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(8192);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const std::uint64_t count = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
    left -= count;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // One read of the whole length: a character at a time is slow in sanitizer builds.
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return std::nullopt;
  return bytes;
}

inline ::testing::AssertionResult SameContent(const std::filesystem::path& sent,
                                              const std::filesystem::path& received) {
  const auto a = ReadWholeFile(sent);
  const auto b = ReadWholeFile(received);
  if (!a) return ::testing::AssertionFailure() << "cannot read " << sent;
  if (!b) return ::testing::AssertionFailure() << "nothing arrived at " << received;
  if (*a == *b) return ::testing::AssertionSuccess();
  const auto mismatch = std::mismatch(a->begin(), a->end(), b->begin(), b->end());
  return ::testing::AssertionFailure()
         << received << " holds " << b->size() << " bytes, " << sent << " " << a->size()
         << "; first difference at byte " << (mismatch.first - a->begin());
}

// One copy of the program (or any command) as a child process. Its output is read by a
// background thread into lines; the tests wait for lines with a bound.
class ProgramProcess {
 public:
  // Starts `argv` in `workingDirectory` with LC_ALL=C, so that numbers read as the tests
  // expect. Standard error stays the test's own, where sanitizer reports show.
  ProgramProcess(std::string name, const std::vector<std::string>& argv,
                 const std::filesystem::path& workingDirectory)
      : name_(std::move(name)) {
    // A copy that has died must not kill the test when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    // Everything the child needs is made before fork: after it, only calls that are safe
    // in a child of a threaded process.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("LC_") || text.starts_with("LANG=") || text.starts_with("LANGUAGE=")) {
        continue;
      }
      environment.emplace_back(text);
    }
    environment.emplace_back("LC_ALL=C");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);
    const std::string directory = workingDirectory.string();
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test that ends its process on a wait that ran out takes its copies along.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
      if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0 ||
          ::chdir(directory.c_str()) != 0) {
        ::_exit(126);
      }
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
    reader_ = std::thread([this] { ReadOutput(); });
  }

  ~ProgramProcess() {
    Kill();
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
  }

  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Types one line into the copy's standard input.
  void Type(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t written = ::write(stdin_, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << name_ << ": cannot type \"" << line << "\": " << std::strerror(errno);
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Ends the copy at once (SIGKILL) and reaps it. Nothing happens when it has ended.
  void Kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    Reap(0);
  }

  // Whether the process is still running (not yet exited or killed).
  bool IsRunning() {
    if (reaped_) return false;
    Reap(WNOHANG);
    return !reaped_;
  }

  enum class Match { Whole, Prefix, Contains };

  // Waits until a line from `from` on matches `text` and gives its index. A line that
  // begins with the prompt counts from after it. Fails the test with "did not finish" when
  // no such line comes within kBound.
  std::size_t WaitForLine(std::string_view text, std::size_t from = 0, Match match = Match::Whole) {
    return Wait(text, from, match, false);
  }

  // The same for the line that ends a long transfer, which may take longer than kBound
  // as a whole: the bound counts from the copy's latest line, so the wait fails only when
  // the copy prints nothing for kBound (a transfer prints a line per frame).
  std::size_t WaitForLineWhilePrinting(std::string_view text, std::size_t from = 0) {
    return Wait(text, from, Match::Whole, true);
  }

  void WaitForPrompt() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kBound, [&] { return sawPrompt_ || ended_; }) && sawPrompt_) {
      return;
    }
    RunOut(name_ + "'s prompt");
  }

  // The lines so far (a line still being written is left out).
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::size_t LineCount() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  std::size_t CountLines(std::string_view text, Match match = Match::Whole) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const auto& l) { return Matches(l, text, match); }));
  }

 private:
  static bool Matches(std::string_view line, std::string_view text, Match match) {
    switch (match) {
      case Match::Whole:
        return line == text;
      case Match::Prefix:
        return line.starts_with(text);
      case Match::Contains:
        return line.find(text) != std::string_view::npos;
    }
    return false;
  }

  void ReadOutput() {
    char buffer[65536];
    std::string partial;
    for (;;) {
      const ssize_t count = ::read(stdout_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(count));
      std::vector<std::string> complete;
      std::size_t start = 0;
      for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos;
           start = end + 1) {
        complete.push_back(partial.substr(start, end - start));
      }
      partial.erase(0, start);
      {
        std::lock_guard lock(mutex_);
        if (!sawPrompt_ && (partial.starts_with(kPrompt) || AnyStartsWithPrompt(complete))) {
          sawPrompt_ = true;
        }
        for (auto& line : complete) {
          if (line.starts_with(kPrompt)) line.erase(0, kPrompt.size());
          lines_.push_back(std::move(line));
        }
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      if (!partial.empty()) {
        if (partial.starts_with(kPrompt)) sawPrompt_ = true;
        lines_.push_back(partial);
      }
      ended_ = true;
    }
    changed_.notify_all();
  }

  std::size_t Wait(std::string_view text, std::size_t from, Match match, bool whilePrinting) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
      for (; next < lines_.size(); ++next) {
        if (Matches(lines_[next], text, match)) return next;
      }
      if (ended_) break;
      const std::size_t seen = lines_.size();
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.size() == seen) {
        break;
      }
      if (whilePrinting && lines_.size() != seen) {
        deadline = std::chrono::steady_clock::now() + kBound;
      }
    }
    RunOut(name_ + "'s line \"" + std::string(text) + "\"");
  }

  // Shows the copy's last lines, then fails the test with "<what> did not finish".
  [[noreturn]] void RunOut(const std::string& what) const {
    std::printf("%s printed last%s:\n%s", name_.c_str(), ended_ ? " (its output has ended)" : "",
                TailLocked(25).c_str());
    DidNotFinish(what);
  }

  static bool AnyStartsWithPrompt(const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.starts_with(kPrompt); });
  }

  std::string TailLocked(std::size_t count) const {
    std::string tail;
    const std::size_t first = lines_.size() > count ? lines_.size() - count : 0;
    for (std::size_t i = first; i < lines_.size(); ++i) tail += "  " + lines_[i] + "\n";
    return tail;
  }

  void Reap(int options) {
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, options);
    if (result == pid_ || (result < 0 && errno == ECHILD)) reaped_ = true;
  }

  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool sawPrompt_ = false;
  bool ended_ = false;
};

}  // namespace ft::test
