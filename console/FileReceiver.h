#pragma once

#include <memory>

#include "channel/TarvoClientEventArgs.h"
#include "channel/TarvoServerEventArgs.h"
#include "format/NumberCulture.h"
#include "platform/Task.h"

namespace ft {

// The receiving side of one transfer role: recognises a peer's file offer, writes the
// binary message that follows into the folder "Download" under the working directory,
// and prints the request, progress, completion, text and error lines.
//
// Records are handled one at a time, in the order Receive was called, each one finished
// (its write, flush and close included) before the next begins; the handling runs on the
// thread pool, so the channel's receive loops never wait for a file. A failure while
// handling a record (a size that is no integer, a name that cannot be a file, a full
// disk) prints "发生错误：" with its reason and leaves the receiver idle; it never reaches
// the caller, and later records are handled as usual.
//
// Receive and Drained may be called from any thread. Records queued when the receiver is
// destroyed are still handled.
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

  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // Queues the record for handling and returns at once. An absent record is ignored.
  void Receive(const std::shared_ptr<const TarvoClientEventArgs>& e);
  void Receive(const std::shared_ptr<const TarvoServerEventArgs>& e);

  // A task that ends once every record queued before this call has been handled. Never
  // fails.
  Task<void> Drained();

 private:
  class Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace ft
