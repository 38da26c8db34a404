#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel/Event.h"
#include "channel/TarvoServer.h"
#include "channel/TarvoServerEventArgs.h"
#include "console/FileReceiver.h"
#include "platform/AtomicSharedPtr.h"
#include "platform/Task.h"

namespace ft {

// The listening role: owns the channel server, prints the start lines, keeps one peer
// connection at a time (the first that arrives while none is kept, until its own
// connection closes) and turns away every connection that arrives meanwhile. Only the
// kept peer's records reach the receiver; what a turned-away connection sends before its
// close is dropped unseen.
//
// The channel's handlers hold `this`, so a role must outlive every event of its server:
// the program makes one and never releases it, and tests keep theirs to the end of the
// process. Not copyable or movable for the same reason.
class TransportServer {
 public:
  // Builds the channel server for the one listener prefix and subscribes the handlers;
  // nothing listens yet and nothing is printed.
  explicit TransportServer(std::string listenerPrefix);
  TransportServer(const TransportServer&) = delete;
  TransportServer& operator=(const TransportServer&) = delete;

  // Starts the channel server: the two start lines are printed on the caller's thread
  // before this returns; the task then runs as long as the accept loop, and fails with
  // the channel's ZelkTarvoException when the start fails.
  Task<void> StartServer();

  // The first IPv4 address that this machine's host name resolves to, in the resolver's
  // order, loopback and virtual adapters included; the empty text when there is none or
  // the look-up fails. Any thread.
  static std::string GetLocalIpAddress();

  // Sends one file to the kept peer (see FileSender). The peer is taken once, when the
  // file has been opened; the whole transfer stays on that peer's connection. The task
  // never fails. One call at a time.
  Task<void> SendFile(std::optional<std::string> path);

  // The size of the blocks that SendFile reads and sends. The channel's receive buffer
  // took its value once, at construction; a change affects only later sends.
  std::int32_t BufferSize;

 private:
  friend struct TransportServerTestAccess;

  void TarvoServer_ServerStarted(TarvoServer& sender, const EventArgs& e);
  void TarvoServer_ClientConnected(TarvoServer& sender,
                                   const std::shared_ptr<const TarvoServerEventArgs>& e);
  void TarvoServer_ConnectionClosed(TarvoServer& sender,
                                    const std::shared_ptr<const TarvoServerEventArgs>& e);
  void TarvoServer_MessageReceived(TarvoServer& sender,
                                   const std::shared_ptr<const TarvoServerEventArgs>& e);

  // First, so that it is ready before any event can reach it.
  FileReceiver receiver_;
  std::shared_ptr<TarvoServer> tarvoServer;
  // The kept peer's ClientConnected record, or none. Set only from empty and cleared
  // only while it still holds the record whose socket was compared, each in one
  // indivisible step: the accept loop, every connection's close and the sender all meet
  // here.
  AtomicSharedPtr<const TarvoServerEventArgs> currentClient;
};

}  // namespace ft
