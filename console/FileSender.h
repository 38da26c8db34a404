#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channel/TarvoServerEventArgs.h"
#include "console/SourceFile.h"
#include "format/NumberCulture.h"
#include "platform/Task.h"
#include "platform/WebSocket.h"

namespace ft {

// The connection that one transfer goes out on, taken once at its connection test and
// kept for the whole transfer: a change of peer or a reconnect meanwhile makes the next
// send fail instead of moving the rest of the file to another connection.
class TransferConnection {
 public:
  virtual ~TransferConnection() = default;

  // The offer, one text message. Fails with the channel's ZelkTarvoException.
  virtual Task<void> SendOffer(std::string text) = 0;

  // One frame of the binary message; the bytes stay valid until the task ends.
  virtual Task<void> SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) = 0;

  // After a failure that left the binary message unfinished. Nothing but control frames
  // may go out inside an unfinished message, and a frame that ended it would make the
  // receiver take a cut-off file as complete, so the connection is closed instead.
  virtual Task<void> CloseUnfinished() = 0;

  // After any other failure of a started transfer: what the peer is told, if anything.
  virtual Task<void> SendFailureNotice() = 0;
};

// The listening role's kept peer: the offer and the notice by ReplyMessage of its
// record, the frames on the record's socket.
class PeerConnection final : public TransferConnection {
 public:
  explicit PeerConnection(std::shared_ptr<const TarvoServerEventArgs> keptPeer)
      : peer(std::move(keptPeer)) {}

  Task<void> SendOffer(std::string text) override;
  Task<void> SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) override;
  Task<void> CloseUnfinished() override;
  // "文件传输失败，请稍后重试".
  Task<void> SendFailureNotice() override;

 private:
  std::shared_ptr<const TarvoServerEventArgs> peer;
};

// The connecting role's connection: the offer and the frames on the socket that was
// current at the connection test, so that a reconnect in between can neither send the
// offer alone to the new connection nor the frames without it. The peer is told nothing
// of a failure.
class ClientConnection final : public TransferConnection {
 public:
  explicit ClientConnection(std::shared_ptr<ClientWebSocket> takenSocket)
      : socket(std::move(takenSocket)) {}

  // As the channel client's SendTextMessage, on the taken socket: the text as valid
  // UTF-8, a failure as a ZelkTarvoException with the client's send-failed message.
  Task<void> SendOffer(std::string text) override;
  Task<void> SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) override;
  // Closes with status 1000; the channel client then connects again.
  Task<void> CloseUnfinished() override;
  Task<void> SendFailureNotice() override { return CompletedTask(); }

 private:
  std::shared_ptr<ClientWebSocket> socket;
};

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
