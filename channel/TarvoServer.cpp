#include "channel/TarvoServer.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "channel/BackMessageType.h"
#include "channel/CloseStatus.h"
#include "channel/TarvoMessages.h"
#include "channel/ZelkTarvoException.h"
#include "channel/detail/TarvoRequestEventArgsImpl.h"
#include "channel/detail/TarvoServerEventArgsImpl.h"
#include "format/TextDecoding.h"
#include "format/Utf8.h"
#include "platform/ThreadPool.h"

namespace ft {

namespace {

using Record = std::shared_ptr<const TarvoServerEventArgs>;

constexpr std::chrono::seconds KeepAliveInterval{30};

// The bytes that one receive placed at the start of the buffer.
std::span<const std::uint8_t> Received(const std::vector<std::uint8_t>& buffer,
                                       const WebSocketReceiveResult& result) {
  if (result.Count < 0 || static_cast<std::size_t>(result.Count) > buffer.size()) {
    throw std::out_of_range("a receive reported " + std::to_string(result.Count) +
                            " bytes for a buffer of " + std::to_string(buffer.size()));
  }
  return {buffer.data(), static_cast<std::size_t>(result.Count)};
}

void Append(std::vector<std::uint8_t>& collected, std::span<const std::uint8_t> bytes) {
  collected.insert(collected.end(), bytes.begin(), bytes.end());
}

}  // namespace

TarvoServer::TarvoServer(bool gatherFramesOn, std::vector<std::string> prefixes)
    : listenPrefixes_(std::move(prefixes)),
      listener(std::make_unique<HttpListener>()),
      gatherFrames_(gatherFramesOn) {}

Task<void> TarvoServer::StartTarvoServer() {
  std::exception_ptr failure;
  // The accept loop keeps its server alive for as long as it runs.
  std::shared_ptr<TarvoServer> self;
  try {
    self = shared_from_this();
    // Registering the prefixes again would only fail in the listener, after the first
    // start had already taken them.
    if (started_.exchange(true)) throw std::logic_error("the server has already been started");
    for (const std::string& prefix : listenPrefixes_) listener->AddPrefix(prefix);
    listener->Start();
    isListening_.store(true);
    if (ServerStarted.HasHandlers()) ServerStarted.Raise(*this, EventArgs{});
    while (isListening_.load()) {
      std::shared_ptr<HttpListenerContext> context = co_await listener->GetContextAsync();
      co_await HandleRequest(std::move(context));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw ZelkTarvoException(std::string(TarvoMessages::ServerStartFailed), failure);
}

Task<void> TarvoServer::HandleRequest(std::shared_ptr<HttpListenerContext> context) {
  std::shared_ptr<WebSocket> acceptedSocket;
  try {
    const std::shared_ptr<HttpListenerRequest>& request = context->Request();
    std::shared_ptr<const Uri> requestUrl = request->Url();
    std::string ipAddress = request->RemoteIp();
    if (!request->IsWebSocketRequest()) {
      HandlePlainRequest(PlainRequest{std::move(requestUrl), std::move(ipAddress), request,
                                      context->Response(), request->HttpMethod(),
                                      request->Headers(), request->QueryString()});
      co_return;
    }
    WebSocketContext accepted =
        co_await context->AcceptWebSocketAsync(std::nullopt, KeepAliveInterval);
    acceptedSocket = accepted.Socket;
    if (ClientConnected.HasHandlers()) {
      const Record record = TarvoServerEventArgsImpl::Connection(requestUrl, accepted.Socket,
                                                                 accepted.Headers, ipAddress);
      ClientConnected.Raise(*this, record);
    }
    TarvoClientConnected(accepted.Socket, std::move(requestUrl), std::move(ipAddress),
                         accepted.Headers);
  } catch (...) {
    // One bad peer or one failing handler must not stop the listening side: only this
    // request is abandoned. A connection whose ClientConnected handler failed gets no loop,
    // so nothing else would ever release its socket.
    if (acceptedSocket) {
      try {
        acceptedSocket->Dispose();
      } catch (...) {
      }
    }
  }
}

void TarvoServer::HandlePlainRequest(PlainRequest plain) {
  if (plain.method == "POST" && gatherFrames_) {
    // The body may take long to arrive; the accept loop goes on at once.
    ThreadPool::Post([self = shared_from_this(), plain = std::move(plain)]() mutable {
      ReadPostBody(std::move(self), std::move(plain));
    });
    return;
  }
  if (!RequestReceived.HasHandlers()) {
    // Nobody will ever answer it; without this the peer would wait until it gave up.
    plain.response->Abort();
    return;
  }
  const std::shared_ptr<const TarvoRequestEventArgs> record =
      std::make_shared<const TarvoRequestEventArgsImpl>(
          plain.requestUrl, plain.method, std::nullopt, plain.headers, plain.queryString,
          plain.request, plain.response, plain.ipAddress);
  RequestReceived.Raise(*this, record);
}

Task<void> TarvoServer::ReadPostBody(std::shared_ptr<TarvoServer> self, PlainRequest plain) {
  try {
    const std::vector<std::uint8_t> body = co_await plain.request->ReadBodyAsync();
    // Its handlers run beside the accept loop and the connections, and may block.
    co_await ThreadPool::LeaveNetworkThread();
    std::string text = DecodeText(body, plain.request->ContentCharset());
    if (self->RequestReceived.HasHandlers()) {
      const std::shared_ptr<const TarvoRequestEventArgs> record =
          std::make_shared<const TarvoRequestEventArgsImpl>(
              plain.requestUrl, plain.method, std::move(text), plain.headers, plain.queryString,
              plain.request, plain.response, plain.ipAddress);
      self->RequestReceived.Raise(*self, record);
    } else {
      plain.response->Abort();
    }
  } catch (...) {
    // A failure here concerns this request alone; nobody waits for this work item.
  }
  try {
    plain.request->CloseBody();
  } catch (...) {
  }
}

void TarvoServer::TarvoClientConnected(std::shared_ptr<WebSocket> webSocket,
                                       std::shared_ptr<const Uri> requestUrl, std::string ipAddress,
                                       std::shared_ptr<const HeaderCollection> headers) {
  // The task is dropped on purpose: the loop reports everything through its records.
  ConnectionLoop(shared_from_this(), Connection{std::move(webSocket), std::move(requestUrl),
                                                std::move(ipAddress), std::move(headers)});
}

Task<void> TarvoServer::ConnectionLoop(std::shared_ptr<TarvoServer> self, Connection connection) {
  const std::shared_ptr<WebSocket>& socket = connection.webSocket;
  // The receive buffer is the loop's own: records get copies of what it received, so it
  // is made anew only when ReceiveBufferSize changes.
  std::vector<std::uint8_t> buffer;
  try {
    while (socket->State() == WebSocketState::Open) {
      std::exception_ptr failure;
      bool peerClosed = false;
      try {
        const int size = self->ReceiveBufferSize();
        if (size < 0) {
          throw std::length_error("cannot make a receive buffer of " + std::to_string(size) +
                                  " bytes");
        }
        if (buffer.size() != static_cast<std::size_t>(size)) {
          buffer = std::vector<std::uint8_t>(static_cast<std::size_t>(size));
        }
        WebSocketReceiveResult result = co_await socket->ReceiveAsync(buffer);
        std::vector<std::uint8_t> collected;
        Append(collected, Received(buffer, result));
        while (self->gatherFrames_ && !result.EndOfMessage &&
               result.MessageType != WebSocketMessageType::Close) {
          result = co_await socket->ReceiveAsync(buffer);
          Append(collected, Received(buffer, result));
        }
        switch (result.MessageType) {
          case WebSocketMessageType::Text:
            if (self->MessageReceived.HasHandlers()) {
              const Record record = TarvoServerEventArgsImpl::TextMessage(
                  connection.requestUrl, socket, connection.headers, connection.ipAddress,
                  DecodeUtf8Lenient(collected), result.EndOfMessage);
              self->MessageReceived.Raise(*self, record);
            }
            break;
          case WebSocketMessageType::Binary:
            if (self->MessageReceived.HasHandlers()) {
              const Record record = TarvoServerEventArgsImpl::BinaryMessage(
                  connection.requestUrl, socket, connection.headers, connection.ipAddress,
                  std::make_shared<const std::vector<std::uint8_t>>(std::move(collected)),
                  result.EndOfMessage);
              self->MessageReceived.Raise(*self, record);
            }
            break;
          case WebSocketMessageType::Close:
            // Bytes gathered before the close are dropped: the message never ended.
            co_await socket->CloseAsync(CloseStatus::NormalClosure,
                                        std::string(CloseStatus::ServerDescription));
            peerClosed = true;
            break;
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // No close goes to the peer on this path: the connection is released as it is.
        self->RaiseError(connection, failure);
        break;
      }
      if (peerClosed) break;
    }
  } catch (...) {
    // A failing state test: the loop is over all the same, and it still has to report
    // the close and release the socket.
  }
  self->RaiseConnectionClosed(connection);
  try {
    socket->Dispose();
  } catch (...) {
  }
}

void TarvoServer::RaiseError(const Connection& connection, std::exception_ptr failure) {
  try {
    if (!MessageReceived.HasHandlers()) return;
    auto exception = std::make_shared<const ZelkTarvoException>(
        std::string(TarvoMessages::ServerCommunicationFailed), std::move(failure));
    const Record record = TarvoServerEventArgsImpl::Error(
        connection.requestUrl, connection.webSocket, connection.headers, connection.ipAddress,
        std::move(exception));
    MessageReceived.Raise(*this, record);
  } catch (...) {
    // Nobody waits for the loop; its close record and release are still to come.
  }
}

void TarvoServer::RaiseConnectionClosed(const Connection& connection) {
  try {
    if (!ConnectionClosed.HasHandlers()) return;
    const Record record = TarvoServerEventArgsImpl::Connection(
        connection.requestUrl, connection.webSocket, connection.headers, connection.ipAddress);
    ConnectionClosed.Raise(*this, record);
  } catch (...) {
    // The release still has to happen.
  }
}

}  // namespace ft
