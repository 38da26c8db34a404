#include "console/TransportClient.h"

#include <utility>

#include "console/ClientConnection.h"
#include "console/FileSender.h"
#include "platform/Console.h"

namespace ft {

TransportClient::TransportClient(std::string peerUrl) : receiver_(FileReceiver::Role::Client) {
  BufferSize = 1024;
  auto client = std::make_shared<TarvoClient>(std::move(peerUrl), true, false);
  client->SetReceiveBufferSize(BufferSize);
  tarvoClient = std::move(client);

  tarvoClient->Connected +=
      [this](TarvoClient& sender, const EventArgs& e) { TarvoClient_Connected(sender, e); };
  tarvoClient->ConnectionClosed +=
      [this](TarvoClient& sender, const EventArgs& e) { TarvoClient_ConnectionClosed(sender, e); };
  tarvoClient->MessageReceived +=
      [this](TarvoClient& sender, const std::shared_ptr<const TarvoClientEventArgs>& e) {
        TarvoClient_MessageReceived(sender, e);
      };
}

Task<void> TransportClient::Start() { co_await tarvoClient->StartTarvoClient(); }

Task<void> TransportClient::SendFile(std::optional<std::string> path) {
  static constexpr SendLines lines{
      .refusal = "未连接到服务器，请先建立连接。",
      .startPrefix = "正在传输文件：",
      .startShowsFullPath = false,
      .end = "文件传输成功！",
  };
  return FileSender::Send(
      std::move(path), BufferSize, lines, [this]() -> std::unique_ptr<TransferConnection> {
        // The socket first: the client stores a new socket before it
        // connects it, so a true IsConnected read afterwards vouches
        // for this socket or for none that is still open.
        std::shared_ptr<ClientWebSocket> socket = tarvoClient->ClientWebSocket();
        if (!tarvoClient->IsConnected() || !socket) return nullptr;
        return std::make_unique<ClientConnection>(std::move(socket));
      });
}

void TransportClient::TarvoClient_Connected(TarvoClient&, const EventArgs&) {
  Console::WriteLine("成功建立连接！");
}

void TransportClient::TarvoClient_ConnectionClosed(TarvoClient&, const EventArgs&) {
  // Raised by the loop before it replaces the socket, so the client's socket is still the
  // one of the connection that ended.
  receiver_.ConnectionEnded(tarvoClient->ClientWebSocket().get());
  Console::WriteLine("连接已关闭");
}

void TransportClient::TarvoClient_MessageReceived(
    TarvoClient&, const std::shared_ptr<const TarvoClientEventArgs>& e) {
  receiver_.Receive(e);
}

}  // namespace ft
