#pragma once

#include <memory>
#include <utility>

#include "channel/TarvoServerEventArgs.h"
#include "console/TransferConnection.h"

namespace ft {

// The listening role's kept peer: the offer and the notice by ReplyMessage of its
// record, the frames on the record's socket.
class KeptPeerConnection final : public TransferConnection {
 public:
  explicit KeptPeerConnection(std::shared_ptr<const TarvoServerEventArgs> keptPeer)
      : peer_(std::move(keptPeer)) {}

  Task<void> SendOffer(std::string text) override;
  Task<void> SendFrame(std::span<const std::uint8_t> bytes, bool endOfMessage) override;
  Task<void> CloseUnfinished() override;
  // "文件传输失败，请稍后重试".
  Task<void> SendFailureNotice() override;

 private:
  std::shared_ptr<const TarvoServerEventArgs> peer_;
};

}  // namespace ft
