#pragma once

// Shared by the receiving tests: a temporary working directory, captured console output,
// records built directly for either role, and a wait until their lines are out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "channel/detail/TarvoClientEventArgsImpl.h"
#include "channel/detail/TarvoServerEventArgsImpl.h"
#include "console/FileReceiver.h"
#include "format/NumberCulture.h"
#include "format/ZelkDictionary.h"
#include "platform/Console.h"
#include "platform/Task.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/bytes.h"
#include "tests/support/console_capture.h"
#include "tests/support/temporary_folder.h"

namespace ft {

inline void PrintTo(FileReceiver::Role role, std::ostream* out) {
  *out << (role == FileReceiver::Role::Client ? "Client" : "Server");
}

}  // namespace ft

namespace ft::test {

using Role = FileReceiver::Role;

inline const char* RoleName(Role role) { return role == Role::Client ? "Client" : "Server"; }

inline std::string Offer(const std::string& name, const std::string& size) {
  return ZelkDictionary("Name", name, "Size", size).ToString();
}

inline Bytes Filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// A receiver of one role fed with records of that role's type.
class Feeder {
 public:
  explicit Feeder(Role role, NumberCulture culture = NumberCulture::Invariant())
      : role_(role), receiver_(role, std::move(culture)) {}

  Role GetRole() const { return role_; }
  FileReceiver& Receiver() { return receiver_; }

  void Text(std::optional<std::string> text) {
    Push(BackMessageType::Text, std::move(text), nullptr, nullptr, true);
  }

  // An absent `bytes` makes a record without a byte array.
  void Binary(std::optional<Bytes> bytes, bool endOfMessage) {
    ByteArray array = bytes ? std::make_shared<const Bytes>(std::move(*bytes)) : nullptr;
    Push(BackMessageType::Binary, std::nullopt, std::move(array), nullptr, endOfMessage);
  }

  void Error(std::shared_ptr<const std::exception> exception) {
    Push(BackMessageType::Error, std::nullopt, nullptr, std::move(exception), true);
  }

  void Kind(BackMessageType type) { Push(type, "x", nullptr, nullptr, true); }

  // The whole file as the sender cuts it: frames of 1024 bytes, the first short one
  // (possibly empty) ending the message.
  void File(const std::string& name, const Bytes& content) {
    Text(Offer(name, std::to_string(content.size())));
    std::size_t at = 0;
    for (;;) {
      const std::size_t count = std::min<std::size_t>(1024, content.size() - at);
      Binary(Bytes(content.begin() + at, content.begin() + at + count), count < 1024);
      at += count;
      if (count < 1024) break;
    }
  }

 private:
  void Push(BackMessageType type, std::optional<std::string> text, ByteArray bytes,
            std::shared_ptr<const std::exception> exception, bool endOfMessage) {
    if (role_ == Role::Client) {
      receiver_.Receive(std::make_shared<const TarvoClientEventArgsImpl>(
          type, nullptr, std::move(text), std::move(exception), std::move(bytes), endOfMessage));
    } else {
      receiver_.Receive(std::make_shared<const TarvoServerEventArgsImpl>(
          nullptr, type, nullptr, nullptr, std::move(exception), "127.0.0.1", std::move(text),
          std::move(bytes), endOfMessage));
    }
  }

  Role role_;
  FileReceiver receiver_;
};

// Runs each test in a fresh temporary working directory with the console captured.
class ReceiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder below the temporary one, so that a name escaping "Download" by two levels
    // would still land inside what the test removes and can inspect.
    work_ = directory_ / "outer" / "work";
    std::filesystem::create_directories(work_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
  }

  void TearDown() override { std::filesystem::current_path(previous_); }

  // Every record fed has been handled when Receive returns; its lines may still be
  // queued behind a write of another thread. Waits until they are out.
  void Drain(Feeder&) { Console::Flush(); }

  std::string Output() const { return console_.Text(); }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Output();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends inside a line";
    return lines;
  }

  void ClearOutput() { console_.Clear(); }

  // The receiving copy's progress line for its role.
  static std::string Progress(Role role, const std::string& percent, const std::string& sizes,
                              std::optional<std::size_t> count) {
    std::string line = "接收中: " + percent + "% (" + sizes;
    if (role == Role::Server) return line + ")";
    return line + ") " + (count ? std::to_string(*count) : "");
  }

  static std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::vector<std::string> DownloadNames() {
    std::vector<std::string> names;
    if (!std::filesystem::exists("Download")) return names;
    for (const auto& entry : std::filesystem::directory_iterator("Download")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TemporaryFolder folder_{"receive"};
  const std::filesystem::path& directory_ = folder_.Path();
  std::filesystem::path work_;

 private:
  std::filesystem::path previous_;
  ConsoleCapture& console_ = ConsoleCapture::Install();
};

// The same, once for each role.
class ReceiveRoleTest : public ReceiveFixture, public ::testing::WithParamInterface<Role> {};

}  // namespace ft::test
