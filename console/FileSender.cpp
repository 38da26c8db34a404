#include "console/FileSender.h"

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "channel/ExceptionText.h"
#include "console/ProgressCounts.h"
#include "format/FileExtension.h"
#include "format/Utf8.h"
#include "format/ZelkDictionary.h"
#include "platform/Console.h"
#include "platform/ThreadPool.h"

namespace ft {

namespace {

std::string FailureLine(const std::exception_ptr& failure) {
  return std::string(FileSender::FailurePrefix) + ExceptionMessage(failure);
}

void AppendProgressLine(std::string& line, std::int64_t position, std::int64_t length,
                        const NumberCulture& culture, ProgressCounts& counts) {
  // An empty file is all sent once its one empty frame is out.
  const auto percent = length == 0 ? 100 : static_cast<std::int32_t>(position * 100 / length);
  line.reserve(line.size() + 64);
  line += "发送中: ";
  counts.Append(line, percent, position, length, culture);
  line += ')';
}

// Goes on on the network thread: at once when already there, otherwise after one post.
struct BackToNetworkThread {
  bool await_ready() const noexcept { return ThreadPool::IsNetworkThread(); }
  void await_suspend(std::coroutine_handle<> handle) const {
    ThreadPool::Post([handle] { detail::ResumeInPlace(handle); });
  }
  void await_resume() const noexcept {}
};

// The bytes of the file read so far and not yet sent: blocks are read ahead, frames cut
// from them, and a frame that would straddle a block's end is first moved to the front.
// A read may block (a slow disk, a network share), and on the network thread it would hold
// up every connection, so each block is read on a thread for blocking work, the next one
// while the frames of this one go out: the send waits for a read only when the file comes
// more slowly than the connection takes it.
class ReadAhead {
 public:
  ReadAhead(std::unique_ptr<FileSource> file, std::size_t frameSize)
      : blockSize_(std::max(FileSender::ReadAheadSize, frameSize)),
        length_(file->Length()),
        shared_(std::make_shared<Shared>(std::move(file), blockSize_)),
        block_(blockSize_ + frameSize) {}

  // Whether the next `count` bytes are held, so that Take needs no Fill.
  bool Holds(std::size_t count) const { return end_ - begin_ >= count; }

  // Makes the next `count` bytes held, waiting for the read ahead when it has not ended;
  // goes on on the network thread when it started there. Fails when the file ends before
  // the length it had when it was opened, or with the read's own failure.
  Task<void> Fill(std::size_t count) {
    std::memmove(block_.data(), block_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const bool onNetworkThread = ThreadPool::IsNetworkThread();
    while (end_ < count) {
      if (!pending_) pending_ = ReadBlock(shared_);
      const Task<std::size_t> read = *std::exchange(pending_, std::nullopt);
      const std::size_t got = co_await read;
      if (onNetworkThread) co_await BackToNetworkThread();
      if (got == 0) {
        throw std::runtime_error(
            "file ended before its announced end: " + std::to_string(delivered_) + " bytes read, " +
            std::to_string(length_) + " announced");
      }
      std::memcpy(block_.data() + end_, shared_->next.data(), got);
      end_ += got;
      delivered_ += static_cast<std::int64_t>(got);
    }
    // The next block is read while this one is sent.
    if (delivered_ < length_) pending_ = ReadBlock(shared_);
  }

  // The next `count` bytes; Holds(count) must be true.
  std::span<const std::uint8_t> Take(std::size_t count) {
    const std::span<const std::uint8_t> frame(block_.data() + begin_, count);
    begin_ += count;
    return frame;
  }

 private:
  // Owned by the reads as well: a read still under way when the send has ended keeps the
  // file and its buffer until it ends.
  struct Shared {
    Shared(std::unique_ptr<FileSource> source, std::size_t size)
        : file(std::move(source)), next(size) {}
    std::unique_ptr<FileSource> file;
    std::vector<std::uint8_t> next;
  };

  // Reads up to a block into `next`, never past the announced length; 0 at the file's end.
  static Task<std::size_t> ReadBlock(std::shared_ptr<Shared> shared) {
    co_await ThreadPool::LeaveNetworkThread();
    FileSource& file = *shared->file;
    std::size_t filled = 0;
    while (filled < shared->next.size()) {
      const std::int64_t unread = file.Length() - file.Position();
      const auto wanted = static_cast<std::size_t>(
          std::min<std::int64_t>(unread, static_cast<std::int64_t>(shared->next.size() - filled)));
      const std::size_t got =
          wanted == 0 ? 0 : file.Read(std::span(shared->next.data() + filled, wanted));
      if (got == 0) break;
      filled += std::min(got, wanted);
      if (got < wanted) break;  // a short count: the file's end, or a signal; the caller asks again
    }
    co_return filled;
  }

  const std::size_t blockSize_;
  const std::int64_t length_;
  std::shared_ptr<Shared> shared_;
  std::optional<Task<std::size_t>> pending_;
  std::vector<std::uint8_t> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::int64_t delivered_ = 0;
};

bool IsExistingRegularFile(const std::optional<std::string>& path) {
  if (IsNullOrWhiteSpace(path)) return false;
  // The system would stop reading the name at the NUL and find some other file.
  if (path->find('\0') != std::string::npos) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(*path, error);
}

std::string StartLine(const SendLines& lines, const std::string& path) {
  std::string line(lines.startPrefix);
  line +=
      lines.startShowsFullPath ? std::filesystem::absolute(path).lexically_normal().string() : path;
  return line;
}

}  // namespace

std::string FileSender::OfferText(const std::string& path, std::int64_t length) {
  const std::string name = std::filesystem::path(path).filename().string();
  return ZelkDictionary("Name", name, "Size", std::to_string(length)).ToString();
}

std::string FileSender::ProgressLine(std::int64_t position, std::int64_t length,
                                     const NumberCulture& culture) {
  std::string line;
  ProgressCounts counts;
  AppendProgressLine(line, position, length, culture, counts);
  return line;
}

Task<void> FileSender::Send(std::optional<std::string> path, std::int32_t bufferSize,
                            SendLines lines, ConnectionTest takeConnection, Opener open) {
  if (!IsExistingRegularFile(path)) {
    Console::WriteLine(InvalidPathLine);
    co_return;
  }

  std::unique_ptr<FileSource> file;
  std::unique_ptr<TransferConnection> connection;
  try {
    file = open(*path);
    connection = takeConnection();
  } catch (...) {
    Console::WriteLine(FailureLine(std::current_exception()));
    co_return;
  }
  if (!connection) {
    Console::WriteLine(lines.refusal);
    co_return;
  }

  bool messageStarted = false;
  bool messageEnded = false;
  std::exception_ptr failure;
  try {
    Console::WriteLine(StartLine(lines, *path));
    co_await connection->SendOffer(OfferText(*path, file->Length()));

    if (bufferSize < 1) throw std::length_error("BufferSize must be at least 1 byte");
    const auto frameSize = static_cast<std::size_t>(bufferSize);
    const std::int64_t length = file->Length();
    const NumberCulture& culture = NumberCulture::Current();
    ReadAhead source(std::move(file), frameSize);
    // Kept from frame to frame, so that a progress line allocates nothing of its own.
    std::string line;
    ProgressCounts counts;
    std::int64_t sent = 0;
    bool more = true;
    while (more) {
      // A last frame shorter than a whole one ends the message; when the length is a
      // multiple of the frame size, that is an empty frame.
      const auto count = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(frameSize), length - sent));
      more = count == frameSize;
      // A file found short before its first frame leaves the message unstarted.
      if (!source.Holds(count)) co_await source.Fill(count);
      const std::span<const std::uint8_t> frame = source.Take(count);
      messageStarted = true;
      co_await connection->SendFrame(frame, !more);
      messageEnded = !more;
      sent += static_cast<std::int64_t>(count);
      line.clear();
      AppendProgressLine(line, sent, length, culture, counts);
      Console::WriteLine(line);
    }
    Console::WriteLine(lines.end);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  Console::WriteLine(FailureLine(failure));
  // Neither step may end the console loop; their own failures are not reported.
  try {
    if (messageStarted && !messageEnded) {
      co_await connection->CloseUnfinished();
    } else {
      co_await connection->SendFailureNotice();
    }
  } catch (...) {
  }
}

}  // namespace ft
