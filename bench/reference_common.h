#pragma once

// What the two halves of the reference transfer share: the command line, the WebSocket
// connection (either half may listen or connect), the console lines and their writer, and
// the resource figures printed at exit. Written directly on Beast with blocking calls on
// one thread, as the plain fast way to move the program's framing.

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/FileExtension.h"
#include "format/NumberCulture.h"

namespace ft::reference {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<tcp::socket>;

inline constexpr std::size_t FrameBytes = 1024;
inline constexpr std::size_t FileBlockBytes = 64 * 1024;

struct Options {
  bool listen = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool bufferedLines = false;
  int files = 1;
};

// `--listen PORT` or `--connect HOST PORT`, then optionally `--buffered-lines` and
// `--files N` (how many files one connection carries, one after the other; default 1).
inline Options ParseOptions(int argc, char** argv, const char* usage) {
  Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool where = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--listen" && i + 1 < args.size()) {
      options.listen = true;
      options.port = static_cast<std::uint16_t>(std::stoi(args[++i]));
      where = true;
    } else if (args[i] == "--connect" && i + 2 < args.size()) {
      options.host = args[++i];
      options.port = static_cast<std::uint16_t>(std::stoi(args[++i]));
      where = true;
    } else if (args[i] == "--buffered-lines") {
      options.bufferedLines = true;
    } else if (args[i] == "--files" && i + 1 < args.size() && std::stoi(args[i + 1]) > 0) {
      options.files = std::stoi(args[++i]);
    } else {
      where = false;
      break;
    }
  }
  if (!where) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return options;
}

// Console lines, either each with one write(2) of its own, as a program that prints every
// line at once does, or gathered in a large buffer that goes out when full and at Flush.
class LineWriter {
 public:
  explicit LineWriter(bool buffered) : buffered_(buffered) {
    if (buffered_) pending_.reserve(Capacity);
  }
  ~LineWriter() { Flush(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Line(std::string_view text) {
    if (!buffered_) {
      line_.assign(text);
      line_.push_back('\n');
      WriteAll(line_);
      return;
    }
    if (pending_.size() + text.size() + 1 > Capacity) Flush();
    pending_.append(text);
    pending_.push_back('\n');
  }

  void Flush() {
    if (pending_.empty()) return;
    WriteAll(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t Capacity = 1024 * 1024;

  static void WriteAll(std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("cannot write the console: ") + std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  bool buffered_;
  std::string line_;
  std::string pending_;
};

// "50.0000% (1 KB/2 KB)": the program's shape of a progress line after its prefix.
inline std::string ProgressText(std::int64_t position, std::int64_t length) {
  const NumberCulture& culture = NumberCulture::Current();
  const auto percent = length <= 0 ? 100 : static_cast<std::int32_t>(position * 100 / length);
  std::string text = FormatF4(percent, culture);
  text += "% (";
  text += FileExtension::FileSize(position, culture);
  text += "/";
  text += FileExtension::FileSize(length, culture);
  text += ")";
  return text;
}

// A WebSocket connection made as the options say: accepted on the port (after a line that
// tells a driving script it may connect), or opened to the host and port.
inline void Establish(Stream& ws, asio::io_context& io, const Options& options, LineWriter& lines) {
  if (options.listen) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address("0.0.0.0"), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    lines.Line("listening on " + std::to_string(options.port));
    lines.Flush();
    acceptor.accept(ws.next_layer());
    ws.accept();
  } else {
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve(options.host, std::to_string(options.port)));
    ws.handshake(options.host, "/");
  }
  // Nagle's algorithm stays on, as on the program's sockets.
}

// One line on standard error with what a benchmark compares: voluntary context switches,
// CPU seconds and peak resident memory of the whole process.
inline void PrintResourceUse() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(stderr, "resources: voluntary_switches=%ld cpu_seconds=%.3f peak_rss_kib=%ld\n",
               usage.ru_nvcsw, cpu, usage.ru_maxrss);
}

}  // namespace ft::reference
