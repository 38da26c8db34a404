#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/SourceFile.h"
#include "console/TransferConnection.h"
#include "format/NumberCulture.h"
#include "platform/Task.h"

namespace ft {

// What tells the two roles' sends apart on the console.
struct SendLines {
  std::string_view refusal;  // no connection at the connection test
  std::string_view startPrefix;
  bool startShowsFullPath;  // the absolute path of the file, else the path as passed in
  std::string_view end;
};

// One file sent as one offer and one binary message, reported on the console.
//
// Nothing cancels a transfer: the console loop has no way to ask for it, so there is no
// cancellation parameter. The task never fails: every failure is a console line, and
// the loop goes on with the next path.
class FileSender {
 public:
  static constexpr std::string_view InvalidPathLine = "文件无效或不存在，请输入正确的文件路径！";
  static constexpr std::string_view FailurePrefix = "文件传输失败：";
  static constexpr std::size_t ReadAheadSize = 64 * 1024;

  using ConnectionTest = std::function<std::unique_ptr<TransferConnection>()>;
  using Opener = std::function<std::unique_ptr<FileSource>(const std::string& path)>;

  // Checks the path, opens the file, takes the connection (none: the refusal line),
  // prints the start line, sends the offer, then the file in frames of `bufferSize`
  // bytes, each waited for, with a progress line after every frame, and the end line.
  // The file is read ahead in blocks of ReadAheadSize bytes (or one frame, if larger) and
  // never past the length that the offer announced; a file that ends before that length
  // fails the transfer. Runs on the caller's thread up to the first send that does not
  // complete at once, then where that send completes.
  static Task<void> Send(std::optional<std::string> path, std::int32_t bufferSize, SendLines lines,
                         ConnectionTest takeConnection, Opener open = &SourceFile::Open);

  // The offer's text: the record {"Name": final component of the path, "Size": length}.
  static std::string OfferText(const std::string& path, std::int64_t length);

  // "发送中: P% (position/length)": P = position * 100 / length, truncated; an empty file
  // shows 100.
  static std::string ProgressLine(std::int64_t position, std::int64_t length,
                                  const NumberCulture& culture);
};

}  // namespace ft
