#include "console/TargetFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "console/SafeText.h"

namespace ft {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes a descriptor when an open step fails half-way.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A message is a C string and goes into one console line: a NUL or a line feed in a
// peer's name would cut it short or start a line of its own, so names are shown escaped.
std::string Quoted(std::string_view text) { return "\"" + SafeInline(text) + "\""; }

}  // namespace

void TargetFile::CreateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return;
  const int error = errno;
  struct stat status {};
  // stat follows a link: a link to a folder is the user's own choice of where files go.
  if (error == EEXIST && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  ThrowErrno(error == EEXIST ? ENOTDIR : error, "cannot create folder " + Quoted(folder));
}

std::string_view TargetFile::FinalComponent(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

TargetFile::TargetFile(const std::string& folder, std::string_view name) {
  const std::string_view leaf = FinalComponent(name);
  path_ = folder + "/" + std::string(leaf);
  if (leaf.empty()) {
    throw std::invalid_argument("invalid file name " + Quoted(name) +
                                ": nothing after the last separator");
  }
  if (leaf == "." || leaf == "..") {
    throw std::invalid_argument("invalid file name " + Quoted(name) + ": names a folder");
  }
  if (leaf.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("invalid file name " + Quoted(name) + ": holds a NUL character");
  }

  FdGuard directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0) ThrowErrno(errno, "cannot open folder " + Quoted(folder));

  const std::string what = "cannot create file " + Quoted(path_);
  // No O_TRUNC yet: the file is emptied only once it is known to be a regular file that
  // nobody else holds. O_NONBLOCK keeps a FIFO planted there from blocking the open.
  FdGuard file(::openat(directory.Get(), std::string(leaf).c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowErrno(errno, what);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) ThrowErrno(errno, what);
  if (!S_ISREG(status.st_mode)) ThrowErrno(EINVAL, what + " (not a regular file)");
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    ThrowErrno(errno, what + " (held by another program)");
  }
  if (::ftruncate(file.Get(), 0) != 0) ThrowErrno(errno, what);
  const int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) ThrowErrno(errno, what);

  buffer_.reserve(BufferSize);
  fd_ = file.Release();
}

TargetFile::~TargetFile() {
  if (fd_ < 0) return;
  // A write that failed may have gone out in part; writing the buffer again could
  // double bytes, so a failed file keeps what reached it.
  if (!failed_) {
    try {
      Flush();
    } catch (...) {
      // Abandoned after a failure; that failure has been reported already.
    }
  }
  ::close(fd_);
}

void TargetFile::Write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (buffer_.size() + bytes.size() <= BufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Counted only once held, so that a failed write leaves Length as it was.
    length_ += static_cast<std::int64_t>(bytes.size());
    if (buffer_.size() == BufferSize) Flush();
    return;
  }
  Flush();
  if (bytes.size() >= BufferSize) {
    WriteOut(bytes.data(), bytes.size());
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  length_ += static_cast<std::int64_t>(bytes.size());
}

void TargetFile::Flush() {
  if (buffer_.empty()) return;
  WriteOut(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void TargetFile::Close() {
  if (fd_ < 0) throw std::logic_error("TargetFile closed twice");
  const int fd = fd_;
  try {
    Flush();
  } catch (...) {
    fd_ = -1;
    ::close(fd);
    throw;
  }
  fd_ = -1;
  if (::close(fd) != 0) ThrowErrno(errno, "cannot close file " + Quoted(path_));
}

void TargetFile::WriteOut(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      ThrowErrno(errno, "cannot write file " + Quoted(path_));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace ft
