#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/TarvoClientEventArgs.h"
#include "channel/TarvoServerEventArgs.h"
#include "format/NumberCulture.h"
#include "format/ZelkDictionary.h"

namespace ft {

// The receiving side of one transfer role: recognises a peer's file offer, writes the
// binary message that follows into the folder "Download" under the working directory,
// and prints the request, progress, completion, text and error lines.
//
// Each record is handled on the caller's thread before Receive returns, its file write,
// flush, close and lines included. The channel calls Receive from the connection's own
// loop, so the next receive starts only once the record is on disk and its line handed
// to the console: a slow disk or terminal fills the connection's window and slows the
// sender instead of piling records up in memory, and the lines of one connection keep
// the order of its records. Calls from several threads are handled one at a time.
//
// A file belongs to the connection that its offer came on: only that connection's binary
// records are written into it, and its end (ConnectionEnded) closes an unfinished file.
// A file is complete only with exactly the announced number of bytes; a message that ends
// short or runs past the size is reported, and nothing is written past the size.
//
// A failure while handling a record (a size that is no integer or below 0, a name that
// cannot be a file, a full disk) prints "发生错误：" with its reason and leaves the
// receiver idle; it never reaches the caller, and later records are handled as usual.
class FileReceiver {
 public:
  // The client's progress line ends with ") " and the piece's byte count, the server's
  // with ")" alone.
  enum class Role { Client, Server };

  // Idle: no file name, size 0, no open file, not receiving. Numbers are written and read
  // with the user's culture.
  explicit FileReceiver(Role role);

  // As above, with the given number culture (tests).
  FileReceiver(Role role, NumberCulture culture);

  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // Handles the record. An absent record is ignored. The record's CurrentWebSocket tells
  // its connection.
  void Receive(const std::shared_ptr<const TarvoClientEventArgs>& e);
  void Receive(const std::shared_ptr<const TarvoServerEventArgs>& e);

  // The connection whose records carry this socket has ended. A file that came on it and
  // is not complete is flushed and closed, with one "发生错误：" line naming it with the
  // bytes received and announced, and the receiver becomes idle; anything else is left
  // as it is.
  void ConnectionEnded(const WebSocket* connection);

  // The offer that a text record holds: its record when the text is neither absent nor
  // white space only and its record has the headers "Name" and "Size" (other entries
  // play no part); none for any other text. Throws where the record's parser does (a
  // repeated header).
  static std::optional<ZelkDictionary> RecognizeOffer(const std::optional<std::string>& text);

  // What the readiness test of a binary record looks at.
  struct Readiness {
    bool isReceiving;
    std::string_view fileName;
    std::int64_t fileSize;
    bool fileOpen;
    bool fromOfferConnection;  // the record came on the connection that the offer came on
  };

  // Whether a binary record is written: an accepted offer, a name that is not white space
  // only, a size of 0 or more (so that the empty frame that ends an empty file's message
  // completes it), the file open, and the record on the offer's connection.
  static bool IsReady(const Readiness& state);

  // The file's length * 100 / fileSize, truncated; a size of 0 gives 100, a length past
  // the size more than 100.
  static std::int64_t Percentage(std::int64_t length, std::int64_t fileSize);

  // "接收中: P% (length/fileSize)" with P as Percentage gives it, then, for the server
  // role, nothing; for the client role, " " and the piece's byte count, nothing after the
  // blank when the piece is absent.
  static std::string ProgressLine(Role role, std::int64_t length, std::int64_t fileSize,
                                  std::optional<std::size_t> pieceSize,
                                  const NumberCulture& culture);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace ft
