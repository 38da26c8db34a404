// The sending half of the reference transfer: once connected it prints "connected", reads a
// path from standard input and sends that file as the program does: the offer as one text
// message, then the bytes as one binary message of 1024-byte frames, one write_some each,
// the first short (possibly empty) frame ending the message. One progress line per frame,
// then the end line. After the last file (one unless --files says more) it closes the
// connection normally and exits; resource figures go to standard error.
//
//   reference_sender (--listen PORT | --connect HOST PORT) [--buffered-lines] [--files N]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/reference_common.h"
#include "format/ZelkDictionary.h"

namespace {

using namespace ft::reference;

// The file in large blocks, handed out in frames: a frame is short only at the file's end.
class FrameSource {
 public:
  explicit FrameSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~FrameSource() { ::close(fd_); }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  std::int64_t Length() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) throw std::runtime_error("cannot stat the file");
    return status.st_size;
  }

  // The next frame's bytes, valid until the next call.
  asio::const_buffer Next() {
    if (next_ == end_ && !atEnd_) Refill();
    const std::size_t count = std::min(FrameBytes, end_ - next_);
    const asio::const_buffer frame(block_.data() + next_, count);
    next_ += count;
    return frame;
  }

 private:
  void Refill() {
    next_ = end_ = 0;
    while (end_ < block_.size()) {
      const ssize_t count = ::read(fd_, block_.data() + end_, block_.size() - end_);
      if (count < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("cannot read the file: ") + std::strerror(errno));
      }
      if (count == 0) {
        atEnd_ = true;
        return;
      }
      end_ += static_cast<std::size_t>(count);
    }
  }

  int fd_;
  std::array<std::uint8_t, FileBlockBytes> block_{};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
};

void Send(Stream& ws, const std::string& path, LineWriter& lines, bool listening) {
  FrameSource file(path);
  const std::int64_t length = file.Length();
  lines.Line((listening ? "开始传输文件：" : "正在传输文件：") + path);

  const std::string offer =
      ft::ZelkDictionary("Name", std::filesystem::path(path).filename().string(), "Size",
                         std::to_string(length))
          .ToString();
  ws.text(true);
  ws.write(asio::buffer(offer));

  ws.binary(true);
  ws.auto_fragment(false);
  std::int64_t position = 0;
  for (bool more = true; more;) {
    const asio::const_buffer frame = file.Next();
    more = frame.size() == FrameBytes;
    ws.write_some(!more, frame);
    position += static_cast<std::int64_t>(frame.size());
    lines.Line("发送中: " + ProgressText(position, length));
  }
  lines.Line(listening ? "文件传输完成！" : "文件传输成功！");
  lines.Flush();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(
      argc, argv,
      "reference_sender (--listen PORT | --connect HOST PORT) [--buffered-lines] [--files N]");
  try {
    LineWriter lines(options.bufferedLines);
    asio::io_context io;
    Stream ws(io);
    Establish(ws, io, options, lines);
    lines.Line("connected");
    lines.Flush();

    for (int file = 0; file < options.files; ++file) {
      std::string path;
      if (!std::getline(std::cin, path)) throw std::runtime_error("no path on standard input");
      Send(ws, path, lines, options.listen);
    }

    // The receiver may have gone once it had the whole message; its close answer does not
    // matter then.
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "reference_sender: %s\n", failure.what());
    return 1;
  }
  PrintResourceUse();
  return 0;
}
