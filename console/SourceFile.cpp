#include "console/SourceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ft {

namespace {

[[noreturn]] void ThrowSystemError(int error) {
  throw std::system_error(error, std::generic_category());
}

// Whether some opener holds the file open for writing, told by trying to take a read
// lease. EACCES (not the file's owner and no CAP_LEASE) and EINVAL (leases off, or a file
// system without them) mean the system cannot tell.
bool OpenForWritingElsewhere(int descriptor) {
  if (::fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

}  // namespace

std::unique_ptr<FileSource> SourceFile::Open(const std::string& path) {
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) ThrowSystemError(errno);

  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const int error = errno;
    ::close(descriptor);
    ThrowSystemError(error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(descriptor);
    ThrowSystemError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  }
  if (OpenForWritingElsewhere(descriptor)) {
    ::close(descriptor);
    throw std::system_error(ETXTBSY, std::generic_category(),
                            "the file is open for writing in another program");
  }
  return std::unique_ptr<FileSource>(new SourceFile(descriptor, status.st_size));
}

SourceFile::~SourceFile() { ::close(descriptor_); }

std::size_t SourceFile::Read(std::span<std::uint8_t> whole) {
  const std::int64_t left = std::max<std::int64_t>(0, length_ - position_);
  const std::span<std::uint8_t> buffer = whole.first(static_cast<std::size_t>(
      std::min<std::int64_t>(left, static_cast<std::int64_t>(whole.size()))));
  std::size_t filled = 0;
  // A regular file gives short counts only at its end or when a signal comes between;
  // a short block must mean the end, since it ends the binary message.
  while (filled < buffer.size()) {
    const ssize_t count = ::read(descriptor_, buffer.data() + filled, buffer.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  position_ += static_cast<std::int64_t>(filled);
  return filled;
}

}  // namespace ft
