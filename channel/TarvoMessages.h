#pragma once

#include <string_view>

// The fixed messages of the channel's ZelkTarvoException, one for each place that fails.
namespace ft::TarvoMessages {

// Any failure of TarvoServer::StartTarvoServer.
inline constexpr std::string_view ServerStartFailed = "启动服务器时发生异常";
// A failure in the receive loop of a server connection (delivered in its Error record).
inline constexpr std::string_view ServerCommunicationFailed = "与客户端端通讯期间发生异常";
// A failure of TarvoServerEventArgs::ReplyMessage.
inline constexpr std::string_view ReplyFailed = "收到客户端数据后服务器端回复文本时出现异常";
// A failure of TarvoServerEventArgs::Close.
inline constexpr std::string_view ServerCloseFailed = "关闭服务器端连接时出现异常";
// A failed connection attempt of the client without automatic reconnection.
inline constexpr std::string_view ClientConnectFailed = "连接服务器时发生异常";
// A failure in the client's receive loop without automatic reconnection.
inline constexpr std::string_view ClientCommunicationFailed = "与服务器端通讯期间发生异常";
// A failure of TarvoClient::SendTextMessage.
inline constexpr std::string_view ClientSendFailed = "客户端发送文本到服务器时出现异常";

}  // namespace ft::TarvoMessages
