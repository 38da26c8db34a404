// The program as a process: its console dialogue on pipes, in a scratch working folder.
//
// Each copy runs in a network namespace of its own where the system allows one (as
// root), so that its fixed port meets no other copy on this machine; elsewhere it uses
// the machine's port under the tests' resource lock.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/temporary_folder.h"

namespace ft::test {
namespace {

const std::string Prompt = "连接对方IP（其中一方输入即可，无需输入请按回车）：";
const std::string InvalidPath = "文件无效或不存在，请输入正确的文件路径！";
const std::string NoPeer = "当前没有活动连接，无法传输文件！";

// Gives the child a network of its own with a working loopback; keeps the machine's
// network when that is not allowed. Runs in the child between fork and exec.
void IsolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return;
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control, SIOCGIFFLAGS, &loopback) == 0) {
    loopback.ifr_flags |= IFF_UP | IFF_RUNNING;
    ::ioctl(control, SIOCSIFFLAGS, &loopback);
  }
  ::close(control);
}

class RunningProgram {
 public:
  explicit RunningProgram(std::vector<std::string> arguments = {}) {
    int input[2];
    int printed[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(printed, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    arguments.insert(arguments.begin(), FT_PROGRAM_PATH);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string directory = folder.Path().string();
    const pid_t parent = ::getpid();

    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // A test that ends its process on a wait that ran out takes the program along.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
      IsolateNetwork();
      if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(printed[1], STDOUT_FILENO) < 0 ||
          ::chdir(directory.c_str()) != 0) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(printed[1]);
    toProgram = input[1];
    fromProgram = printed[0];
    // A program that has died must not kill the test when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
  }

  ~RunningProgram() {
    Kill();
    if (toProgram >= 0) ::close(toProgram);
    if (fromProgram >= 0) ::close(fromProgram);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  const std::filesystem::path& Folder() const { return folder.Path(); }

  // Everything the program has written that has been read so far.
  const std::string& Output() const { return output; }

  // Reads until the output holds `text` after `from`. Fails the test with "did not
  // finish", showing what came, when it does not within kBound.
  void ReadUntil(std::string_view text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (output.find(text, from) == std::string::npos) {
      if (!ReadSome(deadline)) {
        std::printf("The program's output:\n%s\n", output.c_str());
        DidNotFinish("the output \"" + std::string(text) + "\"");
      }
    }
  }

  // Reads for the whole time and gives what came.
  std::string ReadFor(std::chrono::milliseconds time) {
    const std::size_t before = output.size();
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (ReadSome(deadline)) {
    }
    return output.substr(before);
  }

  void Type(std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(toProgram, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "the program no longer reads its input";
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void EndInput() {
    ::close(toProgram);
    toProgram = -1;
  }

  // Nobody reads the program's output from here on.
  void StopReading() {
    ::close(fromProgram);
    fromProgram = -1;
  }

  bool Alive() {
    if (pid <= 0) return false;
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
  }

  // User and system time used so far, in clock ticks.
  std::uint64_t CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The fields after the command name, which may itself hold blanks and parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::vector<std::string> field((std::istream_iterator<std::string>(fields)),
                                   std::istream_iterator<std::string>());
    if (field.size() < 13) return 0;
    return std::stoull(field[11]) + std::stoull(field[12]);
  }

  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fromProgram < 0) return false;
      pollfd waiting{fromProgram, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      const ssize_t got = ::read(fromProgram, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      output.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  TemporaryFolder folder{"program"};
  pid_t pid = -1;
  int toProgram = -1;
  int fromProgram = -1;
  std::string output;
};

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The two start lines and the prompt, and nothing else; the address shown is empty or a
// dotted IPv4 address.
// Answers the prompt with `answer`, an address of this machine: the copy connects to
// itself, and its own listening role becomes its peer.
void ConnectToItself(RunningProgram& program, const std::string& answer) {
  program.ReadUntil(Prompt);
  program.Type(answer);
  program.ReadUntil("成功建立连接！\n");
  program.ReadUntil("已与127.0.0.1建立连接！\n");
}

void ExpectStartThenPrompt(const std::string& output) {
  const std::string first = "服务已启动！\n本地IP地址：";
  ASSERT_TRUE(output.starts_with(first)) << output;
  ASSERT_TRUE(output.ends_with("\n" + Prompt)) << "the prompt is not the last, or has a line end";
  const std::string address =
      output.substr(first.size(), output.size() - first.size() - Prompt.size() - 1);
  in_addr parsed{};
  EXPECT_TRUE(address.empty() || ::inet_pton(AF_INET, address.c_str(), &parsed) == 1) << address;
}

TEST(ProgramTest, StartLinesComeBeforeThePromptAndTheAnswerSharesItsLine) {
  RunningProgram program;
  program.ReadUntil(Prompt);
  const std::string start = program.Output();
  ExpectStartThenPrompt(start);

  // What the program writes next follows the prompt directly: it wrote no line end.
  program.Type("\nmissing.txt\n");
  program.ReadUntil(InvalidPath + "\n");
  EXPECT_EQ(program.Output(), start + InvalidPath + "\n");
}

TEST(ProgramTest, CommandLineArgumentsAreIgnored) {
  RunningProgram program({"--help", "198.51.100.7", "x"});
  program.ReadUntil(Prompt);
  ExpectStartThenPrompt(program.Output());
}

TEST(ProgramTest, ABlankAnswerLeavesTheSendingToTheListeningRole) {
  const char* answers[] = {"", "  \t", "\u3000 \t\u00a0"};
  for (const char* answer : answers) {
    RunningProgram program;
    WriteFile(program.Folder() / "a.txt", "abc");
    SCOPED_TRACE("answer \"" + std::string(answer) + "\"");
    program.ReadUntil(Prompt);
    program.Type(std::string(answer) + "\na.txt\n");
    program.ReadUntil(NoPeer + "\n");
  }
}

TEST(ProgramTest, AnAddressTrimmedOfWhiteSpaceConnectsAndTakesOverTheSending) {
  RunningProgram program;
  WriteFile(program.Folder() / "a.txt", "abc");
  ConnectToItself(program, " \t127.0.0.1\u3000 \n");

  const std::size_t before = program.Output().size();
  program.Type("\"a.txt\"\n");
  program.ReadUntil("正在传输文件：a.txt\n", before);
  program.ReadUntil("文件传输成功！\n", before);
}

TEST(ProgramTest, DoubleQuotesAreRemovedFromPathsAndNothingElse) {
  RunningProgram program;
  WriteFile(program.Folder() / "a.txt", "abc");
  program.ReadUntil(Prompt);
  program.Type("\n");
  struct Case {
    const char* line;
    const std::string& answer;
  };
  const Case cases[] = {
      {"\"a.txt\"", NoPeer},
      {"a\".\"txt", NoPeer},
      {"\"missing.txt\"", InvalidPath},
      {"\" a.txt\"", InvalidPath},         // blanks inside the quotes stay
      {"\u201ca.txt\u201d", InvalidPath},  // other quotation marks stay
      {"\"\"", InvalidPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = program.Output().size();
    program.Type(std::string(c.line) + "\n");
    program.ReadUntil("\n", before);
    EXPECT_EQ(program.Output().substr(before), c.answer + "\n");
  }
}

TEST(ProgramTest, WhenInputEndsTheProgramRunsOnQuietlyAndIdle) {
  struct Case {
    const char* name;
    const char* typed;
  };
  const Case cases[] = {{"after the answer", "\n"}, {"at the prompt", ""}};
  for (const Case& c : cases) {
    RunningProgram program;
    SCOPED_TRACE(c.name);
    program.ReadUntil(Prompt);
    program.Type(c.typed);
    program.EndInput();
    const std::uint64_t ticksBefore = program.CpuTicks();
    EXPECT_EQ(program.ReadFor(1s), "") << c.name;
    const std::uint64_t ticksAfter = program.CpuTicks();
    EXPECT_TRUE(program.Alive()) << c.name;
    // A loop that kept reading the ended input would use the whole second.
    EXPECT_LE(ticksAfter - ticksBefore, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK) / 10))
        << c.name;
  }
}

TEST(ProgramTest, AConsoleThatGoesAwayDoesNotEndTheProgram) {
  RunningProgram program;
  WriteFile(program.Folder() / "a.txt", "abc");
  ConnectToItself(program, "127.0.0.1\n");
  program.StopReading();

  // Every line of this transfer now meets a closed pipe; the file reaching the copy's
  // own listening role shows that the program went on.
  program.Type("a.txt\n");
  const std::filesystem::path received = program.Folder() / "Download" / "a.txt";
  Eventually(
      [&] {
        std::ifstream in(received, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
               "abc";
      },
      "the file's arrival");
  program.Type("missing.txt\n");
  EXPECT_TRUE(program.Alive());
}

}  // namespace
}  // namespace ft::test
