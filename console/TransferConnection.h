#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/Task.h"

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

}  // namespace ft
