#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel/Event.h"
#include "channel/TarvoClient.h"
#include "channel/TarvoClientEventArgs.h"
#include "console/FileReceiver.h"
#include "platform/Task.h"

namespace ft {

// The connecting role: owns a channel client for the peer's URL that connects again after
// every loss, and prints a line for every connect and every loss.
//
// The channel's handlers hold `this`, so a role must outlive every event of its client:
// the program makes one and never releases it, and tests keep theirs to the end of the
// process. Not copyable or movable for the same reason.
class TransportClient {
 public:
  // Builds the channel client (automatic reconnection on, frames handed on one by one)
  // and subscribes the handlers; the URL is not checked, nothing connects yet and
  // nothing is printed.
  explicit TransportClient(std::string peerUrl);
  TransportClient(const TransportClient&) = delete;
  TransportClient& operator=(const TransportClient&) = delete;

  // Starts the channel client. Returns at the first wait of its first attempt; the task
  // runs as long as the client's loop, which in normal operation is for ever.
  Task<void> Start();

  // Sends one file over the current connection (see FileSender). The connection is
  // taken once, when the file has been opened; the whole transfer stays on it. The task
  // never fails. One call at a time.
  Task<void> SendFile(std::optional<std::string> path);

  // The size of the blocks that SendFile reads and sends. The channel's receive buffer
  // took its value once, at construction; a change affects only later sends.
  std::int32_t BufferSize;

 private:
  void TarvoClient_Connected(TarvoClient& sender, const EventArgs& e);
  void TarvoClient_ConnectionClosed(TarvoClient& sender, const EventArgs& e);
  void TarvoClient_MessageReceived(TarvoClient& sender,
                                   const std::shared_ptr<const TarvoClientEventArgs>& e);

  // First, so that it is ready before any event can reach it.
  FileReceiver receiver_;
  std::shared_ptr<TarvoClient> tarvoClient;
};

}  // namespace ft
