#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ft {

// The file that one reception writes: created inside a folder under a name that the peer
// chose, written through a buffer of BufferSize bytes. A peer's name must never reach
// outside the folder, so only its final component is used, and the file is opened
// relative to the folder without following a symbolic link planted there.
//
// Failures throw std::system_error (or std::invalid_argument for a name that cannot be a
// file name), with the folder and name in the message. One thread at a time.
class TargetFile {
 public:
  // Large enough that a file arriving in 1024-byte frames costs one system call per 64
  // frames.
  static constexpr std::size_t BufferSize = 64 * 1024;

  // Creates `folder` when it is missing; an existing folder (or a link to one) is left
  // as it is. Throws when something else stands in its place.
  static void CreateFolder(const std::string& folder);

  // The part of `name` after its last slash or backslash (all of it when it has none).
  static std::string_view FinalComponent(std::string_view name);

  // Creates folder/FinalComponent(name) for writing only, empty, replacing a regular file
  // of that name. Refuses an empty final component, "." and "..", a NUL character, a
  // symbolic link, anything that is not a regular file, and a file that another opener
  // holds locked (the lock is held until Close, so two receptions never share a file).
  TargetFile(const std::string& folder, std::string_view name);

  // Closes the file if Close has not; a failure then goes unreported.
  ~TargetFile();

  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Appends the bytes: into the buffer while they fit, straight to the file when they
  // are at least a whole buffer.
  void Write(std::span<const std::uint8_t> bytes);

  // Hands the buffered bytes to the file.
  void Flush();

  // Flushes and closes. Further use is a logic error.
  void Close();

  // Every byte written since creation, those still in the buffer included.
  std::int64_t Length() const noexcept { return length_; }

  // folder/final component, for messages.
  const std::string& Path() const noexcept { return path_; }

 private:
  void WriteOut(const std::uint8_t* data, std::size_t size);

  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  std::vector<std::uint8_t> buffer_;
  std::int64_t length_ = 0;
};

}  // namespace ft
