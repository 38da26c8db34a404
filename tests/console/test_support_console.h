#pragma once

// Console capture, process-long objects and scratch folders for the console tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Console.h"
#include "tests/support/console_capture.h"
#include "tests/support/temporary_folder.h"

namespace ft::test {

using namespace std::chrono_literals;

// A fresh folder that becomes the working directory for the rest of the test's process.
// It is removed when the process ends rather than with the test, as the network thread
// may still write into it after the test's objects are gone.
inline std::filesystem::path EnterScratchFolder() {
  static std::vector<std::unique_ptr<TemporaryFolder>> folders;
  folders.push_back(std::make_unique<TemporaryFolder>("console"));
  std::filesystem::current_path(folders.back()->Path());
  return folders.back()->Path();
}

// `size` bytes whose values differ from block to block, so a frame in the wrong place
// or a shifted byte shows.
inline std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The numbers in lines are written by the user's culture; the expected lines of these
// tests are written for the invariant one. Must run before anything reads the culture.
inline void UseInvariantCulture() { ::setenv("LC_ALL", "C", 1); }

}  // namespace ft::test
