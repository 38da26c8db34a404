// The receive loop of one server connection: records per receive or per message, text
// decoding per record, the answered close, failures as Error records, and the release.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

// The U+FFFD replacement character in UTF-8.
const std::string Replacement = "\xEF\xBF\xBD";

// Runs a server with a record log for one test. Members are torn down with the test's scope, so a
// test that loops over cases gets a fresh server, port and log for every case.
struct Harness {
  explicit Harness(bool gatherFrames, int receiveBufferSize = 1024)
      : server(MakeServer(gatherFrames)) {
    server->SetReceiveBufferSize(receiveBufferSize);
    // The buffer size and the log's handlers are set before the server starts, so even the first
    // client's connect record is caught and its first receive uses the given size.
    log = CollectRecords(*server);
    port = StartServer(*server);
  }

  // Filters a snapshot of the log by event, not by message type, so Error records are counted too.
  // Call it after the awaited records have arrived; a result taken earlier may be incomplete.
  std::vector<Raised> Messages() const {
    return EventsOf(log->Items(), ServerEvent::MessageReceived);
  }

  std::shared_ptr<TarvoServer> server;
  std::shared_ptr<RecordLog> log;
  std::uint16_t port = 0;
};

// The connect record comes first and the close record last; every record in between is
// of the same connection: the same URL, socket, headers and address objects.
void ExpectOneConnection(const std::vector<Raised>& events) {
  // A failed ASSERT leaves only this helper, not the test that called it. Callers that index into
  // the events therefore check the exact size themselves.
  ASSERT_GE(events.size(), 2u);
  const Record& connect = events.front().record;
  EXPECT_EQ(events.front().event, ServerEvent::ClientConnected);
  EXPECT_EQ(events.back().event, ServerEvent::ConnectionClosed);
  for (const Raised& e : events) {
    EXPECT_EQ(e.record->CurrentWebSocket(), connect->CurrentWebSocket());
    EXPECT_EQ(e.record->RequestURL(), connect->RequestURL());
    EXPECT_EQ(e.record->WSHeader(), connect->WSHeader());
    EXPECT_EQ(e.record->IpAddress(), connect->IpAddress());
  }
}

// One expected outcome for a message: texts and ends run in parallel, one entry per record, so
// they must have the same length. The frames that are sent are passed separately, because the same
// frames give different records with and without gathering.
struct FramesCase {
  const char* name;
  bool gatherFrames;
  std::vector<std::string> texts;
  std::vector<bool> ends;
};

// Sends one text message in the frames on a connection of its own, waits for the
// records, then closes: the records are the case's texts with their end flags, all Text
// records of that one connection.
void ExpectTextRecords(const FramesCase& c, const std::vector<std::string>& frames) {
  SCOPED_TRACE(c.name);
  Harness h(c.gatherFrames);
  WsClient client;
  ASSERT_FALSE(client.Connect(h.port));
  // The final flag is set on the last frame alone: three frames go out with false, false, true and
  // so form a single message.
  for (std::size_t i = 0; i < frames.size(); ++i)
    ASSERT_FALSE(client.WriteFrame(frames[i], i + 1 == frames.size()));
  // Waits for at least the expected number, not exactly that number, so a surplus record does not
  // stall the wait but fails the exact size check below.
  h.log->WaitUntil(
      [&](const std::vector<Raised>& items) {
        return EventsOf(items, ServerEvent::MessageReceived).size() >= c.texts.size();
      },
      "the message records");
  ASSERT_FALSE(client.Close());
  // The close record is the last one of a connection, so once it is in the log the snapshot taken
  // next is complete.
  WaitForClose(*h.log);

  std::vector<Raised> messages = h.Messages();
  ASSERT_EQ(messages.size(), c.texts.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Record& r = messages[i].record;
    EXPECT_EQ(r->MessageType(), BackMessageType::Text) << i;
    EXPECT_EQ(r->TextMessage(), c.texts[i]) << i;
    EXPECT_EQ(r->EndOfMessage(), c.ends[i]) << i;
    EXPECT_EQ(r->BinaryMessage(), nullptr) << i;
    EXPECT_EQ(r->Exception(), nullptr) << i;
  }
  ExpectOneConnection(h.log->Items());
}

TEST(ServerConnectionTest, AMessageInThreeFramesGivesARecordPerReceiveOrOneWhenGathered) {
  const FramesCase cases[] = {
      {"frames apart", false, {"ab", "cd", "ef"}, {false, false, true}},
      {"frames gathered", true, {"abcdef"}, {true}},
  };
  for (const FramesCase& c : cases) ExpectTextRecords(c, {"ab", "cd", "ef"});
}

// Uses a 16-byte buffer for a 100-byte message. Without gathering, the pieces must respect the
// buffer size; with gathering, the buffer limits the single receives but not the record, which
// holds all 100 bytes.
TEST(ServerConnectionTest, ABinaryMessageLongerThanTheBufferComesInPiecesOfAtMostTheBuffer) {
  std::string message;
  // The cast wraps the values: i = 37 gives 259, stored as 3. As 7 and 256 share no factor, the
  // 100 bytes all differ, so a lost, repeated or swapped piece shows up in the joined result.
  for (int i = 0; i < 100; ++i) message.push_back(static_cast<char>(i * 7));
  struct Case {
    const char* name;
    bool gatherFrames;
    std::size_t records;
  };
  // Six full pieces of 16 bytes make 96, and the remaining 4 bytes make the seventh record.
  const Case cases[] = {{"frames apart", false, 7}, {"frames gathered", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.gatherFrames, 16);
    WsClient client;
    ASSERT_FALSE(client.Connect(h.port));
    ASSERT_FALSE(client.Write(message, true));
    ASSERT_FALSE(client.Close());
    WaitForClose(*h.log);

    std::vector<Raised> messages = h.Messages();
    std::string joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Record& r = messages[i].record;
      EXPECT_EQ(r->MessageType(), BackMessageType::Binary);
      // Text is absent here, which is not the same as empty: a binary record has no text value at
      // all, while an empty text message has an empty string.
      EXPECT_EQ(r->TextMessage(), std::nullopt);
      ASSERT_NE(r->BinaryMessage(), nullptr);
      if (!c.gatherFrames) {
        EXPECT_LE(r->BinaryMessage()->size(), 16u);
      }
      // Only the last piece may carry the end flag; in the gathered case that is the one record
      // there is.
      EXPECT_EQ(r->EndOfMessage(), i + 1 == messages.size()) << i;
      joined.append(r->BinaryMessage()->begin(), r->BinaryMessage()->end());
    }
    EXPECT_EQ(messages.size(), c.records);
    EXPECT_EQ(joined, message);
  }
}

TEST(ServerConnectionTest, EmptyMessagesGiveEmptyTextAndAnEmptyArrayNotNone) {
  for (bool gatherFrames : {false, true}) {
    SCOPED_TRACE(gatherFrames ? "gathered" : "apart");
    Harness h(gatherFrames);
    WsClient client;
    ASSERT_FALSE(client.Connect(h.port));
    // The second argument selects the kind of message: false sends text, true sends binary.
    ASSERT_FALSE(client.Write("", false));
    ASSERT_FALSE(client.Write("", true));
    ASSERT_FALSE(client.Close());
    WaitForClose(*h.log);

    std::vector<Raised> messages = h.Messages();
    ASSERT_EQ(messages.size(), 2u);
    const Record& text = messages[0].record;
    EXPECT_EQ(text->MessageType(), BackMessageType::Text);
    // An absent text would compare unequal to the empty string, so this also proves that a value
    // is present.
    EXPECT_EQ(text->TextMessage(), std::string());
    EXPECT_TRUE(text->EndOfMessage());
    const Record& binary = messages[1].record;
    EXPECT_EQ(binary->MessageType(), BackMessageType::Binary);
    ASSERT_NE(binary->BinaryMessage(), nullptr);
    EXPECT_TRUE(binary->BinaryMessage()->empty());
    EXPECT_TRUE(binary->EndOfMessage());
  }
}

// Shows that decoding works on what one record holds, with no state carried to the next. Apart,
// the cut-off E4 B8 becomes one replacement character and the lone AD another; gathered, the three
// bytes are joined first and decode to the real character.
TEST(ServerConnectionTest, ACharacterSplitBetweenFramesIsReplacedUnlessGathered) {
  // U+4E2D is E4 B8 AD: two bytes in the first frame, one in the second.
  const FramesCase cases[] = {
      {"frames apart", false, {"a" + Replacement, Replacement + "b"}, {false, true}},
      {"frames gathered",
       true,
       {"a\xE4\xB8\xAD"
        "b"},
       {true}},
  };
  for (const FramesCase& c : cases) {
    // The second literal is split after AD because b is a hex digit and would otherwise be read as
    // part of the escape.
    ExpectTextRecords(c, {"a\xE4\xB8",
                          "\xAD"
                          "b"});
  }
}

TEST(ServerConnectionTest, AByteOrderMarkStaysInTheText) {
  Harness h(false);
  WsClient client;
  ASSERT_FALSE(client.Connect(h.port));
  // The escape ends before the h, which is no hex digit, so the payload is the three mark bytes
  // followed by "hi".
  ASSERT_FALSE(client.Write("\xEF\xBB\xBFhi"));
  ASSERT_FALSE(client.Close());
  WaitForClose(*h.log);
  std::vector<Raised> messages = h.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].record->TextMessage(), "\xEF\xBB\xBFhi");
}

TEST(ServerConnectionTest, ThePeersCloseIsAnsweredWithNormalClosureAndTheServersDescription) {
  Harness h(false);
  WsClient client;
  ASSERT_FALSE(client.Connect(h.port));
  ASSERT_FALSE(client.Close(websocket::close_reason(websocket::close_code::going_away, "bye")));
  // The client closed with going_away, code 1001, and "bye". The server does not echo these but
  // replies with its own code and description.
  EXPECT_EQ(client.Reason().code, 1000);
  EXPECT_EQ(client.Reason().reason, "Connection Closed");
}

TEST(ServerConnectionTest, ThePeersCloseGivesNoMessageAndOneCloseRecordEqualToTheConnectRecord) {
  for (bool gatherFrames : {false, true}) {
    SCOPED_TRACE(gatherFrames ? "gathered" : "apart");
    Harness h(gatherFrames);
    WsClient client;
    ASSERT_FALSE(client.Connect(h.port));
    ASSERT_FALSE(client.Close(websocket::close_reason(websocket::close_code::going_away, "bye")));
    WaitForClose(*h.log);

    std::vector<Raised> events = h.log->Items();
    ASSERT_EQ(events.size(), 2u);
    ExpectOneConnection(events);
    const Record& connect = events[0].record;
    const Record& closed = events[1].record;
    // The two handles refer to different record objects; the next checks show that their contents
    // are nevertheless equal and hash alike.
    EXPECT_NE(connect, closed);
    EXPECT_TRUE(*connect == *closed);
    EXPECT_EQ(connect->GetHashCode(), closed->GetHashCode());
    // The close record looks like an empty, finished text message. The peer's "bye" does not
    // appear as its text, so handlers must tell a close by the event, not by the record.
    EXPECT_EQ(closed->MessageType(), BackMessageType::Text);
    EXPECT_EQ(closed->TextMessage(), std::string());
    EXPECT_EQ(closed->BinaryMessage(), nullptr);
    EXPECT_EQ(closed->Exception(), nullptr);
    EXPECT_TRUE(closed->EndOfMessage());
  }
}

TEST(ServerConnectionTest, ACloseInTheMiddleOfAGatheredMessageDropsItsPieces) {
  Harness h(true);
  WsClient client;
  ASSERT_FALSE(client.Connect(h.port));
  // The frame is not final, so the gathering loop holds "first half" without raising it; the close
  // that follows must discard it rather than deliver a partial message.
  ASSERT_FALSE(client.WriteFrame("first half", false));
  ASSERT_FALSE(client.Close());
  WaitForClose(*h.log);
  EXPECT_TRUE(h.Messages().empty());
  ExpectOneConnection(h.log->Items());
}

TEST(ServerConnectionTest, ABrokenConnectionGivesAnErrorRecordThenTheCloseRecord) {
  for (bool withMessageHandlers : {true, false}) {
    SCOPED_TRACE(withMessageHandlers ? "MessageReceived subscribed" : "no MessageReceived");
    auto server = MakeServer(false);
    // The log is wired by hand because CollectRecords would leave no choice about MessageReceived,
    // which one of the two cases must leave without a handler.
    auto log = std::make_shared<RecordLog>();
    server->ClientConnected += [log](TarvoServer&, const Record& r) {
      log->Add({ServerEvent::ClientConnected, r});
    };
    if (withMessageHandlers) {
      server->MessageReceived += [log](TarvoServer&, const Record& r) {
        log->Add({ServerEvent::MessageReceived, r});
      };
    }
    server->ConnectionClosed += [log](TarvoServer&, const Record& r) {
      log->Add({ServerEvent::ConnectionClosed, r});
    };
    const std::uint16_t port = StartServer(*server);

    auto peer = RawWebSocket::ConnectTcp(port);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->Handshake(), "HTTP/1.1 101 Switching Protocols");
    // Hanging up only after the connect record is logged makes sure the break hits an established
    // connection and not its setup.
    log->WaitForCount(1, "the connect record");
    peer->HangUp();
    WaitForClose(*log);

    std::vector<Raised> events = log->Items();
    ExpectOneConnection(events);
    // Without a MessageReceived handler the error has nowhere to go, yet the close record must
    // still come: two events instead of three.
    ASSERT_EQ(events.size(), withMessageHandlers ? 3u : 2u);
    if (!withMessageHandlers) continue;
    const Record& error = events[1].record;
    EXPECT_EQ(events[1].event, ServerEvent::MessageReceived);
    EXPECT_EQ(error->MessageType(), BackMessageType::Error);
    EXPECT_EQ(error->TextMessage(), std::nullopt);
    EXPECT_EQ(error->BinaryMessage(), nullptr);
    EXPECT_TRUE(error->EndOfMessage());
    ASSERT_NE(error->Exception(), nullptr);
    // The record carries a wrapper with a fixed message; the failure that caused it is kept inside
    // as the inner exception.
    const auto* zelk = dynamic_cast<const ZelkTarvoException*>(error->Exception().get());
    ASSERT_NE(zelk, nullptr);
    EXPECT_EQ(std::string_view(zelk->what()), TarvoMessages::ServerCommunicationFailed);
    EXPECT_NE(zelk->InnerException(), nullptr);
    EXPECT_FALSE(*error == *events[0].record);
  }
}

TEST(ServerConnectionTest, AThrowingHandlerEndsTheConnectionWithAnErrorRecordAndNoClose) {
  auto server = MakeServer(false);
  server->MessageReceived += [](TarvoServer&, const Record& r) {
    // Error records are let through, because the failure thrown here is itself reported through
    // MessageReceived and must reach the log.
    if (r->MessageType() != BackMessageType::Error) throw std::runtime_error("handler failed");
  };
  // Subscribed after the throwing handler, so the log never sees the record for "first". That is
  // why three events are expected below and not four.
  auto log = CollectRecords(*server);
  const std::uint16_t port = StartServer(*server);

  WsClient client;
  ASSERT_FALSE(client.Connect(port));
  ASSERT_FALSE(client.Write("first"));
  WsClient::Message answer = client.Read();
  EXPECT_TRUE(answer.error);
  // The closed error would mean that a close frame arrived. Any other error shows that the
  // connection ended without the closing handshake.
  EXPECT_NE(answer.error, websocket::error::closed) << "the server sent a close";
  WaitForClose(*log);

  std::vector<Raised> events = log->Items();
  ASSERT_EQ(events.size(), 3u);
  ExpectOneConnection(events);
  const Record& error = events[1].record;
  EXPECT_EQ(error->MessageType(), BackMessageType::Error);
  const auto* zelk = dynamic_cast<const ZelkTarvoException*>(error->Exception().get());
  ASSERT_NE(zelk, nullptr);
  EXPECT_EQ(std::string_view(zelk->what()), TarvoMessages::ServerCommunicationFailed);
  EXPECT_EQ(MessageOf(zelk->InnerException()), "handler failed");
}

TEST(ServerConnectionTest, ASocketReleasedInClientConnectedIsNeverReceivedFrom) {
  auto server = MakeServer(false);
  // Disposes the socket while the connect event is still being raised, before the loop has had a
  // chance to receive.
  server->ClientConnected +=
      [](TarvoServer&, const Record& r) { r->CurrentWebSocket()->Dispose(); };
  auto log = CollectRecords(*server);
  const std::uint16_t port = StartServer(*server);

  WsClient client;
  ASSERT_FALSE(client.Connect(port));
  WaitForClose(*log);
  std::vector<Raised> events = log->Items();
  // Just connect and close: the loop must notice the released socket and leave quietly, since a
  // receive attempted on it would add an Error record.
  ASSERT_EQ(events.size(), 2u);
  ExpectOneConnection(events);
}

TEST(ServerConnectionTest, ANegativeBufferSizeFailsTheFirstIterationBeforeAnyReceive) {
  // Setting -1 is accepted and the server starts normally; the bad size has its effect only once a
  // connection's loop tries to allocate the buffer.
  Harness h(false, -1);
  WsClient client;
  ASSERT_FALSE(client.Connect(h.port));
  WaitForClose(*h.log);
  std::vector<Raised> events = h.log->Items();
  ASSERT_EQ(events.size(), 3u);
  ExpectOneConnection(events);
  const Record& error = events[1].record;
  EXPECT_EQ(error->MessageType(), BackMessageType::Error);
  const auto* zelk = dynamic_cast<const ZelkTarvoException*>(error->Exception().get());
  ASSERT_NE(zelk, nullptr);
  // An exception_ptr does not reveal its type, so it is rethrown: length_error passes silently and
  // anything else is reported.
  try {
    std::rethrow_exception(zelk->InnerException());
  } catch (const std::length_error&) {
  } catch (...) {
    ADD_FAILURE() << "the cause is not the failed allocation: "
                  << MessageOf(zelk->InnerException());
  }
}

// With 4 bytes, "abcdef" arrives as "abcd" and "ef". The end flag on "ef" raises the size to 1024,
// so the ten digits come whole; at the old size they would be "0123", "4567" and "89".
TEST(ServerConnectionTest, ABufferSizeChangeTakesEffectAtTheNextIteration) {
  auto server = MakeServer(false);
  server->SetReceiveBufferSize(4);
  // The handler runs before the loop's next iteration reads the size.
  server->MessageReceived += [](TarvoServer& sender, const Record& r) {
    if (r->EndOfMessage()) sender.SetReceiveBufferSize(1024);
  };
  auto log = CollectRecords(*server);
  const std::uint16_t port = StartServer(*server);
  WsClient client;
  ASSERT_FALSE(client.Connect(port));
  ASSERT_FALSE(client.Write("abcdef", true));
  ASSERT_FALSE(client.Write("0123456789", true));
  ASSERT_FALSE(client.Close());
  WaitForClose(*log);

  std::vector<std::string> pieces;
  for (const Raised& e : EventsOf(log->Items(), ServerEvent::MessageReceived)) {
    pieces.emplace_back(e.record->BinaryMessage()->begin(), e.record->BinaryMessage()->end());
  }
  const std::vector<std::string> expected = {"abcd", "ef", "0123456789"};
  EXPECT_EQ(pieces, expected);
}

TEST(ServerConnectionTest, WithoutHandlersTheLoopStillAnswersTheClose) {
  // No log is attached, as that would add handlers. The client's own results are the only evidence
  // here.
  auto server = MakeServer(false);
  const std::uint16_t port = StartServer(*server);
  WsClient client;
  ASSERT_FALSE(client.Connect(port));
  ASSERT_FALSE(client.Write("nobody listens"));
  ASSERT_FALSE(client.Write("nobody listens", true));
  // The closing handshake completes: the server answered and then ended the connection.
  ASSERT_FALSE(client.Close());
}

TEST(ServerConnectionTest, ConnectionsAreServedSideBySide) {
  Harness h(false);
  // The server is already running, but no client has connected yet, so the reply handler is in
  // place before the first message.
  EchoReplies(*h.server);
  WsClient first;
  WsClient second;
  ASSERT_FALSE(first.Connect(h.port));
  ASSERT_FALSE(second.Connect(h.port));
  // The first connection's loop waits in a receive while the second one is served.
  ASSERT_FALSE(second.Write("two"));
  EXPECT_EQ(second.Read().data, "echo: two");
  ASSERT_FALSE(first.Write("one"));
  EXPECT_EQ(first.Read().data, "echo: one");
  ASSERT_FALSE(first.Close());
  ASSERT_FALSE(second.Close());
  // Both connections write to the same log, so the wait is for two close records.
  WaitForClose(*h.log, 2);
}

}  // namespace
}  // namespace ft::test
