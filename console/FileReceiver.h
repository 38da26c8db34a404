#pragma once

#include <memory>

#include "channel/TarvoClientEventArgs.h"
#include "channel/TarvoServerEventArgs.h"
#include "format/NumberCulture.h"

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

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace ft
