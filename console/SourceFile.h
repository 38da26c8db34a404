#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ft {

// The file that one transfer reads, as the sender sees it. A seam for tests: a transfer
// that must fail in the middle of the file gets a source whose read fails.
class FileSource {
 public:
  virtual ~FileSource() = default;

  // The length in bytes, as it was when the file was opened: the size that the offer
  // announces.
  virtual std::int64_t Length() const = 0;

  // The number of bytes read so far.
  virtual std::int64_t Position() const = 0;

  // Fills the buffer from the current position as far as the file allows, but never past
  // Length, and returns the count: less than the buffer's size only at the end. Throws
  // std::system_error when the read fails.
  virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
};

// A regular file opened for reading. Other programs may read it meanwhile; one that has
// it open for writing when it is opened makes the open fail, as far as the system can
// tell (a read lease cannot be had on a file that somebody holds open for writing, the
// opener's own other descriptors included). Where the system cannot tell (no lease
// support on the file system, or no right to take one) the file is read all the same.
//
// The lease is given back at once: holding it would make the kernel stop every later
// writer and signal this process to give way, which a console program has no way to
// answer. So a writer that opens the file after this check is not kept out; reads stop
// at the length the file had when it was opened, so that a file that grows meanwhile
// still sends exactly the bytes its offer announced (one that shrinks sends fewer).
//
// One thread at a time; closed by the destructor.
class SourceFile final : public FileSource {
 public:
  // Throws std::system_error with the system's text for a file that cannot be opened, and
  // for one that another program has open for writing.
  static std::unique_ptr<FileSource> Open(const std::string& path);

  ~SourceFile() override;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  std::int64_t Length() const override { return length_; }
  std::int64_t Position() const override { return position_; }
  std::size_t Read(std::span<std::uint8_t> buffer) override;

 private:
  SourceFile(int openDescriptor, std::int64_t lengthAtOpen)
      : descriptor_(openDescriptor), length_(lengthAtOpen) {}

  int descriptor_;
  std::int64_t length_;
  std::int64_t position_ = 0;
};

}  // namespace ft
