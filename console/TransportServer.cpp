#include "console/TransportServer.h"

#include <utility>
#include <vector>

#include "console/FileSender.h"
#include "console/KeptPeerConnection.h"
#include "platform/Console.h"
#include "platform/HostAddress.h"

namespace ft {

namespace {

constexpr std::string_view TurnAwayReply = "当前已与其他客户端建立连接，请稍后重试。";

// The reply, then the close, on the turned-away connection: the close frame goes out
// only after the reply has been sent or has failed, and neither failure matters to
// anyone. The accept loop goes on at the reply's first wait.
Task<void> TurnAway(std::shared_ptr<const TarvoServerEventArgs> e) {
  try {
    co_await e->ReplyMessage(std::string(TurnAwayReply));
  } catch (...) {
  }
  try {
    co_await e->Close();
  } catch (...) {
  }
}

std::string IpAddressOf(const std::shared_ptr<const TarvoServerEventArgs>& e) {
  return e ? e->IpAddress().value_or("") : "";
}

}  // namespace

TransportServer::TransportServer(std::string listenerPrefix)
    : receiver_(FileReceiver::Role::Server) {
  BufferSize = 1024;
  auto server =
      std::make_shared<TarvoServer>(false, std::vector<std::string>{std::move(listenerPrefix)});
  server->SetReceiveBufferSize(BufferSize);
  tarvoServer = std::move(server);

  tarvoServer->ServerStarted +=
      [this](TarvoServer& sender, const EventArgs& e) { TarvoServer_ServerStarted(sender, e); };
  tarvoServer->ClientConnected +=
      [this](TarvoServer& sender, const std::shared_ptr<const TarvoServerEventArgs>& e) {
        TarvoServer_ClientConnected(sender, e);
      };
  tarvoServer->ConnectionClosed +=
      [this](TarvoServer& sender, const std::shared_ptr<const TarvoServerEventArgs>& e) {
        TarvoServer_ConnectionClosed(sender, e);
      };
  tarvoServer->MessageReceived +=
      [this](TarvoServer& sender, const std::shared_ptr<const TarvoServerEventArgs>& e) {
        TarvoServer_MessageReceived(sender, e);
      };
}

Task<void> TransportServer::StartServer() { co_await tarvoServer->StartTarvoServer(); }

std::string TransportServer::GetLocalIpAddress() { return FirstIpv4Address(LocalHostName()); }

Task<void> TransportServer::SendFile(std::optional<std::string> path) {
  static constexpr SendLines lines{
      .refusal = "当前没有活动连接，无法传输文件！",
      .startPrefix = "开始传输文件：",
      .startShowsFullPath = true,
      .end = "文件传输完成！",
  };
  return FileSender::Send(std::move(path), BufferSize, lines,
                          [this]() -> std::unique_ptr<TransferConnection> {
                            std::shared_ptr<const TarvoServerEventArgs> peer = currentClient.load();
                            if (!peer) return nullptr;
                            return std::make_unique<KeptPeerConnection>(std::move(peer));
                          });
}

void TransportServer::TarvoServer_ServerStarted(TarvoServer&, const EventArgs&) {
  Console::WriteLine("服务已启动！");
  Console::WriteLine("本地IP地址：" + GetLocalIpAddress());
}

void TransportServer::TarvoServer_ClientConnected(
    TarvoServer&, const std::shared_ptr<const TarvoServerEventArgs>& e) {
  std::shared_ptr<const TarvoServerEventArgs> none;
  if (currentClient.compare_exchange_strong(none, e)) {
    Console::WriteLine("已与" + IpAddressOf(e) + "建立连接！");
    return;
  }
  Console::WriteLine("当前已与" + IpAddressOf(e) + "建立连接，无法再次连接！");
  if (e) TurnAway(e);
}

void TransportServer::TarvoServer_ConnectionClosed(
    TarvoServer&, const std::shared_ptr<const TarvoServerEventArgs>& e) {
  std::shared_ptr<const TarvoServerEventArgs> kept = currentClient.load();
  if (!kept) {
    Console::WriteLine("与" + IpAddressOf(e) + "的连接已关闭，但当前没有活动连接。");
    return;
  }
  // The peer's unfinished file is closed while the peer is still kept, so that no next
  // peer can reach the receiver before. The peer is let go before the line goes out, so
  // that whoever sees the line and connects again is taken as the new peer.
  if (e && kept->CurrentWebSocket() == e->CurrentWebSocket()) {
    receiver_.ConnectionEnded(e->CurrentWebSocket().get());
    currentClient.compare_exchange_strong(kept, nullptr);
  }
  Console::WriteLine("与" + IpAddressOf(e) + "的连接已关闭！");
}

void TransportServer::TarvoServer_MessageReceived(
    TarvoServer&, const std::shared_ptr<const TarvoServerEventArgs>& e) {
  // Only the kept peer is heard: a turned-away connection gets its reply and close, and
  // whatever it sends meanwhile is dropped unseen.
  const std::shared_ptr<const TarvoServerEventArgs> kept = currentClient.load();
  if (!e || !kept || kept->CurrentWebSocket() != e->CurrentWebSocket()) return;
  receiver_.Receive(e);
}

}  // namespace ft
