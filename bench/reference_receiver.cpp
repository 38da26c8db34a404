// The receiving half of the reference transfer: takes one offer (a text message holding the
// "Name" and "Size" record), writes the binary message that follows into Download/<name>
// through a 64 KiB buffer, reading it with read_some into 1024 bytes, and prints the
// program's lines: the request line, one progress line per frame, the completion line.
// Exits once the message has ended (of the last file, when --files says more than one);
// resource figures go to standard error.
//
//   reference_receiver (--listen PORT | --connect HOST PORT) [--buffered-lines] [--files N]
//
// When connecting it ends its progress lines with the byte count, as the program's
// connecting role does.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/reference_common.h"
#include "format/ZelkDictionary.h"

namespace {

using namespace ft::reference;

class TargetFile {
 public:
  explicit TargetFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    }
  }
  ~TargetFile() { ::close(fd_); }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  void Append(const std::uint8_t* bytes, std::size_t count) {
    if (used_ + count > block_.size()) Flush();
    std::memcpy(block_.data() + used_, bytes, count);
    used_ += count;
    length_ += static_cast<std::int64_t>(count);
  }

  void Flush() {
    for (std::size_t done = 0; done < used_;) {
      const ssize_t count = ::write(fd_, block_.data() + done, used_ - done);
      if (count < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("cannot write the file: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(count);
    }
    used_ = 0;
  }

  // Every byte appended, those still in the buffer included.
  std::int64_t Length() const { return length_; }

 private:
  int fd_;
  std::array<std::uint8_t, FileBlockBytes> block_{};
  std::size_t used_ = 0;
  std::int64_t length_ = 0;
};

struct Offer {
  std::string name;
  std::int64_t size = 0;
};

Offer ReadOffer(Stream& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  if (!ws.got_text()) throw std::runtime_error("the first message is no offer");
  const ft::ZelkDictionary record(beast::buffers_to_string(buffer.data()));
  const std::optional<std::string> name = record.Item("Name");
  const std::optional<std::int64_t> size = ft::ParseInt64(record.Item("Size").value_or(""));
  if (!name || !size) throw std::runtime_error("the offer lacks a name or a size");
  return {*name, *size};
}

void Receive(Stream& ws, LineWriter& lines, bool listening) {
  const Offer offer = ReadOffer(ws);
  const std::string sizeText = ft::FileExtension::FileSize(offer.size);
  lines.Line("接收到文件传输请求：" + offer.name + " (" + sizeText + ")");
  std::filesystem::create_directories("Download");
  TargetFile file(std::filesystem::path("Download") / std::filesystem::path(offer.name).filename());

  // Beast's default limit is for whole messages in memory; this one is streamed.
  ws.read_message_max(0);
  std::array<std::uint8_t, FrameBytes> piece{};
  do {
    // read_some hands on what has arrived, which may be part of a frame; every frame but
    // the last is full, so a full piece or the message's end is one frame.
    std::size_t count = 0;
    do {
      count += ws.read_some(asio::buffer(piece.data() + count, piece.size() - count));
    } while (count < piece.size() && !ws.is_message_done());
    file.Append(piece.data(), count);
    std::string line = "接收中: " + ProgressText(file.Length(), offer.size);
    if (!listening) line += " " + std::to_string(count);
    lines.Line(line);
  } while (!ws.is_message_done());
  file.Flush();
  lines.Line("文件接收完成：" + offer.name + " (" + sizeText + ")");
  lines.Flush();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(
      argc, argv,
      "reference_receiver (--listen PORT | --connect HOST PORT) [--buffered-lines] [--files N]");
  try {
    LineWriter lines(options.bufferedLines);
    asio::io_context io;
    Stream ws(io);
    Establish(ws, io, options, lines);
    for (int file = 0; file < options.files; ++file) Receive(ws, lines, options.listen);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "reference_receiver: %s\n", failure.what());
    return 1;
  }
  PrintResourceUse();
  return 0;
}
