#include "console/FileReceiver.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "console/SafeText.h"
#include "console/TargetFile.h"
#include "format/FileExtension.h"
#include "format/Utf8.h"
#include "format/ZelkDictionary.h"
#include "platform/Console.h"
#include "platform/ThreadPool.h"

namespace ft {

namespace {

// Under the process's working directory as it is when a record is handled.
const std::string kDownloadFolder = "Download";

}  // namespace

class FileReceiver::Queue : public std::enable_shared_from_this<Queue> {
 public:
  using Item =
      std::variant<std::shared_ptr<const TarvoClientEventArgs>,
                   std::shared_ptr<const TarvoServerEventArgs>, TaskCompletionSource<void>>;

  Queue(Role role, NumberCulture culture) : role_(role), culture_(std::move(culture)) {}

  void Push(Item item) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      start = !std::exchange(running_, true);
    }
    // One drain job at a time: that is what keeps the records in order and one at a time.
    if (start) ThreadPool::Post([self = shared_from_this()] { self->Drain(); });
  }

 private:
  void Drain() {
    for (;;) {
      Item item;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
          running_ = false;
          return;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      std::visit([this](auto& entry) { Handle(entry); }, item);
    }
  }

  static void Handle(TaskCompletionSource<void>& marker) { marker.SetResult(); }

  template <class Record>
  void Handle(const std::shared_ptr<const Record>& e) {
    try {
      HandleRecord(*e);
    } catch (const std::exception& failure) {
      Abandon(failure.what());
    } catch (...) {
      Abandon("");
    }
  }

  template <class Record>
  void HandleRecord(const Record& e) {
    switch (e.MessageType()) {
      case BackMessageType::Text:
        HandleText(e.TextMessage());
        break;
      case BackMessageType::Binary:
        ReceiveBytes(e.BinaryMessage(), e.EndOfMessage());
        break;
      case BackMessageType::Error:
        Console::WriteLine("发生错误：" + (e.Exception() ? SafeText(e.Exception()->what()) : ""));
        break;
    }
  }

  void HandleText(const std::optional<std::string>& text) {
    if (IsNullOrWhiteSpace(text)) {
      PrintText(text);
      return;
    }
    const ZelkDictionary offer(*text);
    if (!offer.Contains("Name") || !offer.Contains("Size")) {
      PrintText(text);
      return;
    }
    AcceptOffer(offer);
  }

  void PrintText(const std::optional<std::string>& text) {
    Console::WriteLine("接收到文本消息：" + SafeText(text.value_or("")));
  }

  void AcceptOffer(const ZelkDictionary& offer) {
    TargetFile::CreateFolder(kDownloadFolder);
    fileName = offer.Item("Name").value_or("");
    const std::string sizeText = offer.Item("Size").value_or("");
    const std::optional<std::int64_t> size = ParseInt64(sizeText, culture_);
    if (!size) {
      throw std::invalid_argument("invalid file size \"" + SafeText(sizeText) +
                                  "\": not a signed 64-bit decimal integer");
    }
    fileSize = *size;
    // The earlier file keeps what it has received; it must be closed before a file of
    // the same name is created anew.
    if (fileStream) std::exchange(fileStream, nullptr)->Close();
    fileStream = std::make_unique<TargetFile>(kDownloadFolder, fileName);
    Console::WriteLine("接收到文件传输请求：" + SafeText(fileName) + " (" +
                       FileExtension::FileSize(fileSize, culture_) + ")");
    isReceiving = true;
  }

  // A size of 0 counts as ready, so that the empty frame ending an empty file's message
  // completes it; a negative size never does.
  bool IsReady() const {
    return isReceiving && !IsNullOrWhiteSpace(fileName) && fileSize >= 0 && fileStream;
  }

  void ReceiveBytes(const ByteArray& bytes, bool endOfMessage) {
    if (!IsReady()) {
      Console::WriteLine("未准备好接收文件或文件信息不完整，忽略二进制消息。");
      return;
    }
    if (bytes) fileStream->Write(*bytes);
    const std::int64_t length = fileStream->Length();
    Console::WriteLine("接收中: " + FormatF4(Percentage(length), culture_) + "% (" +
                       FileExtension::FileSize(length, culture_) + "/" +
                       FileExtension::FileSize(fileSize, culture_) + LineEnding(bytes));
    if (!endOfMessage) return;
    std::exchange(fileStream, nullptr)->Close();
    Console::WriteLine("文件接收完成：" + SafeText(fileName) + " (" +
                       FileExtension::FileSize(fileSize, culture_) + ")");
    SetIdle();
  }

  std::int64_t Percentage(std::int64_t length) const {
    if (fileSize == 0) return 100;
    // Unsigned, so that a length beyond 92 PB wraps instead of being undefined.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(length) * 100u) / fileSize;
  }

  std::string LineEnding(const ByteArray& bytes) const {
    if (role_ == Role::Server) return ")";
    return ") " + (bytes ? std::to_string(bytes->size()) : std::string());
  }

  // The failed record's file is closed and the role left idle, so that the rest of its
  // binary message is ignored rather than written into a file that lacks a part.
  void Abandon(const std::string& reason) noexcept {
    SetIdle();
    try {
      Console::WriteLine("发生错误：" + SafeText(reason));
    } catch (...) {
      // Nowhere left to report it; the next record is handled all the same.
    }
  }

  void SetIdle() noexcept {
    isReceiving = false;
    fileName.clear();
    fileSize = 0;
    fileStream.reset();
  }

  std::mutex mutex_;
  std::deque<Item> items_;
  bool running_ = false;

  // The receive state, touched only by the drain job.
  const Role role_;
  const NumberCulture culture_;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::unique_ptr<TargetFile> fileStream;
  bool isReceiving = false;
};

FileReceiver::FileReceiver(Role role) : FileReceiver(role, NumberCulture::Current()) {}

FileReceiver::FileReceiver(Role role, NumberCulture culture)
    : queue_(std::make_shared<Queue>(role, std::move(culture))) {}

void FileReceiver::Receive(const std::shared_ptr<const TarvoClientEventArgs>& e) {
  if (e) queue_->Push(e);
}

void FileReceiver::Receive(const std::shared_ptr<const TarvoServerEventArgs>& e) {
  if (e) queue_->Push(e);
}

Task<void> FileReceiver::Drained() {
  TaskCompletionSource<void> done;
  queue_->Push(done);
  return done.GetTask();
}

}  // namespace ft
