#include "console/FileSender.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "channel/ExceptionText.h"
#include "format/FileExtension.h"
#include "format/Utf8.h"
#include "format/ZelkDictionary.h"
#include "platform/Console.h"
#include "platform/ThreadPool.h"

namespace ft {

namespace {

constexpr std::string_view FailureNotice = "文件传输失败，请稍后重试";

std::string FailureLine(const std::exception_ptr& failure) {
  return std::string(FileSender::FailurePrefix) + ExceptionMessage(failure);
}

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

Task<void> PeerConnection::SendOffer(std::string text) {
  co_await peer->ReplyMessage(std::move(text));
}

Task<void> PeerConnection::SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) {
  const std::shared_ptr<WebSocket>& webSocket = peer->CurrentWebSocket();
  if (!webSocket) throw std::logic_error("the peer's record holds no WebSocket");
  co_await webSocket->SendAsync(bytes, WebSocketMessageType::Binary, endOfMessage);
}

Task<void> PeerConnection::CloseUnfinished() { co_await peer->Close(); }

Task<void> PeerConnection::SendFailureNotice() {
  co_await peer->ReplyMessage(std::string(FailureNotice));
}

Task<void> ClientConnection::SendOffer(std::string text) {
  co_await tarvoClient->SendTextMessage(std::move(text));
}

Task<void> ClientConnection::SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) {
  co_await socket->SendAsync(bytes, WebSocketMessageType::Binary, endOfMessage);
}

Task<void> ClientConnection::CloseUnfinished() { co_await socket->CloseAsync(1000, ""); }

std::string FileSender::OfferText(const std::string& path, std::int64_t length) {
  const std::string name = std::filesystem::path(path).filename().string();
  return ZelkDictionary("Name", name, "Size", std::to_string(length)).ToString();
}

std::string FileSender::ProgressLine(std::int64_t position, std::int64_t length,
                                     const NumberCulture& culture) {
  // An empty file is all sent once its one empty frame is out.
  const auto percent = length == 0 ? 100 : static_cast<std::int32_t>(position * 100 / length);
  std::string line = "发送中: ";
  line += FormatF4(percent, culture);
  line += "% (";
  line += FileExtension::FileSize(position, culture);
  line += "/";
  line += FileExtension::FileSize(length, culture);
  line += ")";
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
    // One buffer for the whole file; every frame is its first `count` bytes.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize));
    bool more = true;
    while (more) {
      // A read may block (a slow disk, a network share): never on the network thread,
      // where it would hold up every connection.
      co_await ThreadPool::LeaveNetworkThread();
      const std::size_t count = file->Read(buffer);
      more = count == buffer.size();
      messageStarted = true;
      co_await connection->SendFrame(std::span(buffer.data(), count), !more);
      messageEnded = !more;
      Console::WriteLine(ProgressLine(file->Position(), file->Length(), NumberCulture::Current()));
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
