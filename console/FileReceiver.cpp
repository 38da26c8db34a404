#include "console/FileReceiver.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "console/ProgressCounts.h"
#include "console/SafeText.h"
#include "console/TargetFile.h"
#include "format/FileExtension.h"
#include "format/Utf8.h"
#include "format/ZelkDictionary.h"
#include "platform/Console.h"

namespace ft {

namespace {

// Under the process's working directory as it is when a record is handled.
const std::string kDownloadFolder = "Download";

std::string Quoted(std::string_view name) { return "\"" + SafeInline(name) + "\""; }

// The one form of every reason that names a file with the bytes it got and its size.
std::string IncompleteReason(std::string_view what, std::string_view name, std::int64_t received,
                             std::int64_t announced) {
  std::string reason(what);
  reason += Quoted(name);
  reason += ": ";
  reason += std::to_string(received);
  reason += " bytes received, ";
  reason += std::to_string(announced);
  reason += " announced";
  return reason;
}

// Appends to `line`, so that a caller that keeps one buffer allocates once.
void AppendProgressLine(std::string& line, FileReceiver::Role role, std::int64_t length,
                        std::int64_t fileSize, std::optional<std::size_t> pieceSize,
                        const NumberCulture& culture, ProgressCounts& counts) {
  line += "接收中: ";
  counts.Append(line, FileReceiver::Percentage(length, fileSize), length, fileSize, culture);
  if (role == FileReceiver::Role::Server) {
    line += ')';
  } else {
    line += ") ";
    if (pieceSize) line += std::to_string(*pieceSize);
  }
}

}  // namespace

class FileReceiver::State {
 public:
  State(Role role, NumberCulture culture) : role_(role), culture_(std::move(culture)) {}

  template <class Record>
  void Handle(const Record& e) {
    std::lock_guard lock(mutex_);
    try {
      HandleRecord(e);
    } catch (const std::exception& failure) {
      Abandon(failure.what());
    } catch (...) {
      Abandon("");
    }
  }

  void ConnectionEnded(const WebSocket* connection) {
    std::lock_guard lock(mutex_);
    if (!fileStream || owner_.get() != connection) return;
    const std::int64_t received = received_;
    try {
      // What arrived is kept; a failing flush has its own reason, which the line below
      // does not need, since the file is incomplete either way.
      std::exchange(fileStream, nullptr)->Close();
    } catch (...) {
    }
    Abandon(
        IncompleteReason("connection ended before the end of file ", fileName, received, fileSize));
  }

 private:
  template <class Record>
  void HandleRecord(const Record& e) {
    switch (e.MessageType()) {
      case BackMessageType::Text:
        HandleText(e.TextMessage(), e.CurrentWebSocket());
        break;
      case BackMessageType::Binary:
        ReceiveBytes(e.BinaryMessage(), e.EndOfMessage(), e.CurrentWebSocket().get());
        break;
      case BackMessageType::Error:
        Console::WriteLine("发生错误：" + (e.Exception() ? SafeInline(e.Exception()->what()) : ""));
        break;
    }
  }

  void HandleText(const std::optional<std::string>& text,
                  std::shared_ptr<const WebSocket> connection) {
    const std::optional<ZelkDictionary> offer = RecognizeOffer(text);
    if (!offer) {
      PrintText(text);
      return;
    }
    AcceptOffer(*offer, std::move(connection));
  }

  static void PrintText(const std::optional<std::string>& text) {
    Console::WriteLine("接收到文本消息：" + SafeText(text.value_or("")));
  }

  void AcceptOffer(const ZelkDictionary& offer, std::shared_ptr<const WebSocket> connection) {
    TargetFile::CreateFolder(kDownloadFolder);
    fileName = offer.Item("Name").value_or("");
    const std::string sizeText = offer.Item("Size").value_or("");
    const std::optional<std::int64_t> size = ParseInt64(sizeText, culture_);
    if (!size) {
      throw std::invalid_argument("invalid file size " + Quoted(sizeText) +
                                  ": not a signed 64-bit decimal integer");
    }
    // Refused before any file is touched: no such file can arrive, and opening it would
    // empty a file of that name.
    if (*size < 0)
      throw std::invalid_argument("invalid file size " + Quoted(sizeText) + ": below 0");
    fileSize = *size;
    // The earlier file keeps what it has received; it must be closed before a file of
    // the same name is created anew.
    if (fileStream) std::exchange(fileStream, nullptr)->Close();
    fileStream = std::make_unique<TargetFile>(kDownloadFolder, fileName);
    owner_ = std::move(connection);
    received_ = 0;
    Console::WriteLine("接收到文件传输请求：" + SafeInline(fileName) + " (" +
                       FileExtension::FileSize(fileSize, culture_) + ")");
    isReceiving = true;
  }

  bool IsReady(const WebSocket* connection) const {
    return FileReceiver::IsReady({.isReceiving = isReceiving,
                                  .fileName = fileName,
                                  .fileSize = fileSize,
                                  .fileOpen = fileStream != nullptr,
                                  .fromOfferConnection = owner_.get() == connection});
  }

  void ReceiveBytes(const ByteArray& bytes, bool endOfMessage, const WebSocket* connection) {
    if (!IsReady(connection)) {
      Console::WriteLine("未准备好接收文件或文件信息不完整，忽略二进制消息。");
      return;
    }
    const std::size_t count = bytes ? bytes->size() : 0;
    received_ += static_cast<std::int64_t>(count);
    const std::int64_t room = fileSize - fileStream->Length();
    if (static_cast<std::int64_t>(count) > room) {
      // The file keeps the bytes up to its size; the rest of the message finds the
      // receiver idle.
      fileStream->Write(std::span(bytes->data(), static_cast<std::size_t>(room)));
      std::exchange(fileStream, nullptr)->Close();
      Abandon(IncompleteReason("message ran past the end of file ", fileName, received_, fileSize));
      return;
    }
    if (bytes) fileStream->Write(*bytes);
    PrintProgress(fileStream->Length(), bytes);
    if (!endOfMessage) return;
    std::exchange(fileStream, nullptr)->Close();
    if (received_ != fileSize) {
      Abandon(
          IncompleteReason("message ended before the end of file ", fileName, received_, fileSize));
      return;
    }
    Console::WriteLine("文件接收完成：" + SafeInline(fileName) + " (" +
                       FileExtension::FileSize(fileSize, culture_) + ")");
    SetIdle();
  }

  void PrintProgress(std::int64_t length, const ByteArray& bytes) {
    // One line per frame: built in one buffer, so that it costs one allocation.
    line_.clear();
    AppendProgressLine(line_, role_, length, fileSize,
                       bytes ? std::optional(bytes->size()) : std::nullopt, culture_, counts_);
    Console::WriteLine(line_);
  }

  // The failed record's file is closed and the role left idle, so that the rest of its
  // binary message is ignored rather than written into a file that lacks a part.
  void Abandon(const std::string& reason) noexcept {
    SetIdle();
    try {
      Console::WriteLine("发生错误：" + SafeInline(reason));
    } catch (...) {
      // Nowhere left to report it; the next record is handled all the same.
    }
  }

  void SetIdle() noexcept {
    isReceiving = false;
    fileName.clear();
    fileSize = 0;
    fileStream.reset();
    owner_.reset();
    received_ = 0;
  }

  // Held for the whole handling of one record.
  std::mutex mutex_;
  const Role role_;
  const NumberCulture culture_;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::unique_ptr<TargetFile> fileStream;
  bool isReceiving = false;
  // The socket of the connection that the file's offer came on; only compared. Held, so
  // that no later socket can take its address while the file is open.
  std::shared_ptr<const WebSocket> owner_;
  // Bytes of the binary message so far, those not written because they ran past the
  // size included.
  std::int64_t received_ = 0;
  // The progress line's buffer, kept from frame to frame, and its parts of this file.
  std::string line_;
  ProgressCounts counts_;
};

FileReceiver::FileReceiver(Role role) : FileReceiver(role, NumberCulture::Current()) {}

FileReceiver::FileReceiver(Role role, NumberCulture culture)
    : state_(std::make_unique<State>(role, std::move(culture))) {}

FileReceiver::~FileReceiver() = default;

void FileReceiver::Receive(const std::shared_ptr<const TarvoClientEventArgs>& e) {
  if (e) state_->Handle(*e);
}

void FileReceiver::Receive(const std::shared_ptr<const TarvoServerEventArgs>& e) {
  if (e) state_->Handle(*e);
}

void FileReceiver::ConnectionEnded(const WebSocket* connection) {
  state_->ConnectionEnded(connection);
}

std::optional<ZelkDictionary> FileReceiver::RecognizeOffer(const std::optional<std::string>& text) {
  if (IsNullOrWhiteSpace(text)) return std::nullopt;
  ZelkDictionary offer(*text);
  if (!offer.Contains("Name") || !offer.Contains("Size")) return std::nullopt;
  return offer;
}

bool FileReceiver::IsReady(const Readiness& state) {
  return state.isReceiving && !IsNullOrWhiteSpace(std::string(state.fileName)) &&
         state.fileSize >= 0 && state.fileOpen && state.fromOfferConnection;
}

std::int64_t FileReceiver::Percentage(std::int64_t length, std::int64_t fileSize) {
  if (fileSize == 0) return 100;
  // Unsigned, so that a length beyond 92 PB wraps instead of being undefined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(length) * 100u) / fileSize;
}

std::string FileReceiver::ProgressLine(Role role, std::int64_t length, std::int64_t fileSize,
                                       std::optional<std::size_t> pieceSize,
                                       const NumberCulture& culture) {
  std::string line;
  ProgressCounts counts;
  AppendProgressLine(line, role, length, fileSize, pieceSize, culture, counts);
  return line;
}

}  // namespace ft
