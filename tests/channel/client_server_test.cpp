// The client against the library's own server: messages both ways, and a server-side
// close that the client answers before it connects again.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/TarvoClient.h"
#include "channel/TarvoServer.h"
#include "tests/channel/test_support_client.h"

namespace ft {
namespace {

using namespace test;
using Kind = ClientEvent::Kind;
using ServerRecord = std::shared_ptr<const TarvoServerEventArgs>;

// What the server's handlers saw, in order.
struct ServerLog {
  // Guards all three lists, which the server's handlers fill while the test thread reads them.
  std::mutex mutex;
  std::vector<ServerRecord> connected;
  std::vector<ServerRecord> received;
  std::vector<ServerRecord> closed;

  std::size_t Size(std::vector<ServerRecord>& list) {
    std::lock_guard lock(mutex);
    return list.size();
  }
  // Returns a copy of the pointer, so the record stays usable after the lock is released and the
  // vector grows. An index past the end throws, so callers wait for the size first.
  ServerRecord At(std::vector<ServerRecord>& list, std::size_t index) {
    std::lock_guard lock(mutex);
    return list.at(index);
  }
};

TEST(ClientWithServer, ExchangesMessagesAndReconnectsAfterTheServerCloses) {
  // Port 0 lets the system pick a free port, and the test asks for the real one after the start.
  auto server =
      std::make_shared<TarvoServer>(false, std::vector<std::string>{"http://127.0.0.1:0/"});
  // The handlers capture this pointer by value, so the log lives as long as any handler that may
  // still write to it.
  auto log = std::make_shared<ServerLog>();
  server->ClientConnected += [log](TarvoServer&, const ServerRecord& record) {
    std::lock_guard lock(log->mutex);
    log->connected.push_back(record);
  };
  server->MessageReceived += [log](TarvoServer&, const ServerRecord& record) {
    std::lock_guard lock(log->mutex);
    log->received.push_back(record);
  };
  server->ConnectionClosed += [log](TarvoServer&, const ServerRecord& record) {
    std::lock_guard lock(log->mutex);
    log->closed.push_back(record);
  };
  // Started only after the three handlers are in place, so that no early event is missed.
  Task<void> serving = server->StartTarvoServer();
  ASSERT_FALSE(serving.IsFaulted());
  const std::string address = AddressOfPort(server->LocalPorts().at(0));

  auto client = std::make_shared<TarvoClient>(address, true, false,
                                              TarvoClient::ReconnectSettings{0, 60'000});
  ClientRecorder recorder(*client);
  Task<void> loop = client->StartTarvoClient();
  recorder.WaitForCount(Kind::Connected, 1, "Connected");
  // The two ends report the connection independently and in no fixed order, so both are awaited
  // before the server's first record is read.
  Eventually([&] { return log->Size(log->connected) == 1; }, "ClientConnected");

  AwaitEnd(client->SendTextMessage("你好，服务器"), "the client's send");
  Eventually([&] { return log->Size(log->received) == 1; }, "the server's record");
  EXPECT_EQ(log->At(log->received, 0)->TextMessage(), "你好，服务器");

  // The connect record is also the server's handle on this client: the reply and the close below
  // both go through it.
  const ServerRecord peer = log->At(log->connected, 0);
  AwaitEnd(peer->ReplyMessage("你好，客户端"), "the server's reply");
  recorder.WaitForCount(Kind::MessageReceived, 1, "the client's record");
  const auto reply = recorder.Of(Kind::MessageReceived).at(0).record;
  EXPECT_EQ(reply->MessageType(), BackMessageType::Text);
  EXPECT_EQ(reply->TextMessage(), "你好，客户端");
  EXPECT_TRUE(reply->EndOfMessage());

  Task<void> closing = peer->Close();
  AwaitEnd(closing, "the server's close");
  EXPECT_FALSE(closing.IsFaulted()) << "the client answered the close";
  recorder.WaitForCount(Kind::ConnectionClosed, 1, "ConnectionClosed");
  // No pause after a closed connection: the long retry delay would make this run out.
  recorder.WaitForCount(Kind::Connected, 2, "the second Connected");
  Eventually([&] { return log->Size(log->connected) == 2; }, "the second ClientConnected");
  // `peer` still holds the first connection's record, so a different socket pointer means a new
  // connection and not a reused address.
  EXPECT_NE(log->At(log->connected, 1)->CurrentWebSocket(), peer->CurrentWebSocket());
  EXPECT_EQ(recorder.Count(Kind::ConnectionClosed), 1u);
  EXPECT_TRUE(client->IsConnected());
}

}  // namespace
}  // namespace ft
