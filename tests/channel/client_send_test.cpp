// The client's text sends: exactly one text frame with the end flag, valid UTF-8 on the
// wire, and a ZelkTarvoException that changes nothing when the socket refuses.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "channel/TarvoClient.h"
#include "tests/channel/test_support_client.h"

namespace ft {
namespace {

using namespace test;
using Kind = ClientEvent::Kind;

TEST(ClientSend, SendsEachTextAsOneTextFrameThatEndsTheMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string onTheWire;
  };
  // At 300,000 bytes the payload exceeds 65,535, so a single frame has to carry its length in the
  // 64-bit form of the WebSocket header.
  const std::string longText(300'000, 'x');
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "hello", "hello"},
      {"multi-byte characters", "文件传输", "文件传输"},
      {"ill-formed bytes become U+FFFD",
       "a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"a byte-order mark stays", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"longer than any buffer", longText, longText},
  };
  // One connection serves the whole table, so a case must take its frame off the wire or the next
  // case would read the leftover.
  ConnectedClient opened;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop is waiting in a receive meanwhile: one receive and one send at once.
    Task<void> send = opened.client->SendTextMessage(c.text);
    // Read before the send is awaited: the long text may not fit in the TCP buffers, and the send
    // could then wait until the peer reads.
    const Frame frame = ReadClientFrame(*opened.connection);
    AwaitEnd(send, "the send");
    EXPECT_FALSE(send.IsFaulted());
    EXPECT_EQ(frame.opcode, Opcode::Text);
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.payload, c.onTheWire);
  }
  EXPECT_TRUE(opened.client->IsConnected());
}

TEST(ClientSend, FailsBeforeTheFirstConnectAndChangesNothing) {
  RawWebSocketListener listener;
  auto client = std::make_shared<TarvoClient>(listener.Url(), true, false,
                                              TarvoClient::ReconnectSettings{0, 1});
  // Holding the pointer keeps this first socket alive, so the later comparisons can't match a new
  // socket at a reused address.
  const std::shared_ptr<ClientWebSocket> socket = client->ClientWebSocket();
  ExpectSendFailed(client->SendTextMessage("too early"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->ClientWebSocket(), socket);
  EXPECT_EQ(socket->State(), WebSocketState::None);

  // The client still connects, and sends, as if nothing had happened.
  ClientRecorder recorder(*client);
  Task<void> loop = client->StartTarvoClient();
  auto connection = AcceptClient(listener);
  recorder.WaitForCount(Kind::Connected, 1, "Connected");
  EXPECT_EQ(client->ClientWebSocket(), socket);
  AwaitEnd(client->SendTextMessage("in time"), "the send");
  // The first frame the server sees is "in time", so "too early" was neither written nor kept for
  // later.
  EXPECT_EQ(ReadClientFrame(*connection).payload, "in time");
}

TEST(ClientSend, FailsWhileTheClientReconnectsAndChangesNothing) {
  RawWebSocketListener listener;
  auto client = std::make_shared<TarvoClient>(listener.Url(), true, false,
                                              TarvoClient::ReconnectSettings{0, 60'000});
  ClientRecorder recorder(*client);
  Task<void> loop = client->StartTarvoClient();
  auto connection = AcceptClient(listener);
  recorder.WaitForCount(Kind::Connected, 1, "Connected");
  connection->SendClose(1000, "Connection Closed");
  // Takes the client's answer to the close, so that the hang-up follows a finished closing
  // handshake and not a broken connection.
  ReadClientFrame(*connection);
  connection->HangUp();

  // The next attempt gets TCP but no answer to its opening handshake.
  auto pending = listener.AcceptTcp();
  recorder.WaitForCount(Kind::ConnectionClosed, 1, "ConnectionClosed");
  // The new attempt has already reached the listener, and its socket is what the refused send must
  // leave in place.
  const std::shared_ptr<ClientWebSocket> connecting = client->ClientWebSocket();
  // Nobody answers on `pending`, so the handshake stays open while the checks below run.
  Eventually([&] { return connecting->State() == WebSocketState::Connecting; },
             "the handshake to start");
  ExpectSendFailed(client->SendTextMessage("during the reconnect"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->ClientWebSocket(), connecting);
  EXPECT_EQ(connecting->State(), WebSocketState::Connecting);
  EXPECT_EQ(recorder.Count(Kind::MessageReceived), 0u);
}

TEST(ClientSend, FailsOnAClosedConnection) {
  ConnectedClient opened;
  opened.connection->SendClose(1000, "Connection Closed");
  ReadClientFrame(*opened.connection);
  opened.connection->HangUp();
  // Waits for the loop to finish, so that the send meets a client that has stopped and not one
  // between two connections.
  AwaitEnd(opened.loop, "the connection loop");
  ExpectSendFailed(opened.client->SendTextMessage("too late"));
  EXPECT_FALSE(opened.client->IsConnected());
}

TEST(ClientSend, AnAbsentTextFailsAndLeavesTheConnectionAsItWas) {
  ConnectedClient opened;
  // Absent differs from empty: the empty text in the first test goes out as an empty frame, while
  // std::nullopt is refused.
  ExpectSendFailed(opened.client->SendTextMessage(std::nullopt));
  EXPECT_TRUE(opened.client->IsConnected());
  AwaitEnd(opened.client->SendTextMessage("next"), "the send");
  const Frame frame = ReadClientFrame(*opened.connection);
  EXPECT_EQ(frame.payload, "next") << "the failed send wrote something";
  // A refused argument is not a lost connection, so no close may be reported.
  EXPECT_EQ(opened.recorder.Count(Kind::ConnectionClosed), 0u);
}

}  // namespace
}  // namespace ft
