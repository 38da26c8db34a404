// Replying and closing through a record: one text message per reply, the closing
// handshake, and failures reported only through the operation's task.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "channel/detail/TarvoServerEventArgsImpl.h"
#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

// Drives replies and closes through the records a server raises and checks both ends: what the
// client reads and how the returned task ends. Most tests start from this fixture, which attaches
// a log, starts the server and hands out the first logged record once a client has connected. The
// operations run on that record, and their tasks are awaited before the exception is looked at.
// Failures are recognised by the message their exception carries.
struct Connected {
  Connected() : server(MakeServer(false)) {
    // Attached before the server starts, so the first connection's record cannot be missed.
    log = CollectRecords(*server);
    port = StartServer(*server);
  }

  // The connect record of the first connection.
  Record ConnectRecord() {
    log->WaitForCount(1, "the connect record");
    std::vector<Raised> events = log->Items();
    // Null when nothing was logged, which is why the tests assert on the result before using it.
    return events.empty() ? nullptr : events.front().record;
  }

  std::shared_ptr<TarvoServer> server;
  std::shared_ptr<RecordLog> log;
  std::uint16_t port = 0;
};

TEST(ServerReplyTest, AReplyIsOneTextMessageOfValidUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string sent;
  };
  // In the last case FF is one bad byte, while ED A0 80 would encode a surrogate, which UTF-8
  // forbids, so each of its three bytes becomes its own U+FFFD. The literals are split because a
  // hex escape would otherwise swallow the following b.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "hello", "hello"},
      {"beyond ascii", "收到 \xF0\x9F\x98\x80", "收到 \xF0\x9F\x98\x80"},
      {"ill-formed input",
       "a\xFF"
       "b\xED\xA0\x80",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  Connected c;
  WsClient client;
  ASSERT_FALSE(client.Connect(c.port));
  const Record connect = c.ConnectRecord();
  ASSERT_NE(connect, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Task<void> reply = connect->ReplyMessage(k.text);
    AwaitEnd(reply, "the reply");
    EXPECT_EQ(reply.Exception(), nullptr) << MessageOf(reply.Exception());
    // One read per reply on a shared connection: a split or extra message would show up in the
    // next case or at the close.
    WsClient::Message message = client.Read();
    ASSERT_FALSE(message.error) << message.error.message();
    EXPECT_FALSE(message.binary);
    EXPECT_EQ(message.data, k.sent);
  }
  ASSERT_FALSE(client.Close());
}

TEST(ServerReplyTest, AnAbsentTextFailsTheReplyAndSendsNothing) {
  Connected c;
  WsClient client;
  ASSERT_FALSE(client.Connect(c.port));
  const Record connect = c.ConnectRecord();
  ASSERT_NE(connect, nullptr);
  Task<void> reply = connect->ReplyMessage(std::nullopt);
  AwaitEnd(reply, "the reply");
  EXPECT_NE(CauseOf(reply.Exception(), TarvoMessages::ReplyFailed), nullptr);

  // Proves that the failed reply sent nothing, since any message from it would be read before this
  // one.
  Task<void> next = connect->ReplyMessage("next");
  AwaitEnd(next, "the next reply");
  EXPECT_EQ(client.Read().data, "next");
  ASSERT_FALSE(client.Close());
}

TEST(ServerReplyTest, ARecordWithoutSocketFailsBothOperationsWithTheirMessages) {
  const TarvoServerEventArgsImpl record(nullptr, BackMessageType::Text, nullptr, nullptr, nullptr,
                                        std::nullopt, std::string(), nullptr, true);
  Task<void> reply = record.ReplyMessage("text");
  Task<void> close = record.Close();
  // Nothing is awaited in this test: without a socket both tasks must already have ended when they
  // are returned.
  ASSERT_TRUE(reply.IsCompleted());
  ASSERT_TRUE(close.IsCompleted());
  EXPECT_NE(CauseOf(reply.Exception(), TarvoMessages::ReplyFailed), nullptr);
  EXPECT_NE(CauseOf(close.Exception(), TarvoMessages::ServerCloseFailed), nullptr);
}

TEST(ServerReplyTest, CloseRunsTheClosingHandshakeAndTheLoopEndsWithoutAnError) {
  Connected c;
  WsClient client;
  ASSERT_FALSE(client.Connect(c.port));
  const Record connect = c.ConnectRecord();
  ASSERT_NE(connect, nullptr);
  Task<void> close = connect->Close();
  // The client answers the close while it reads.
  WsClient::Message message = client.Read();
  EXPECT_EQ(message.error, websocket::error::closed);
  EXPECT_EQ(client.Reason().code, 1000);
  EXPECT_EQ(client.Reason().reason, "Connection Closed");
  // Must follow the read. Awaited first, the close would wait for an answer that the client gives
  // only while reading.
  AwaitEnd(close, "the close");
  EXPECT_EQ(close.Exception(), nullptr) << MessageOf(close.Exception());

  // Waiting for the close record first means the scan covers the whole life of the connection.
  WaitForClose(*c.log);
  for (const Raised& e : c.log->Items()) {
    // The streamed part is evaluated only on failure, so Exception() is not dereferenced for
    // ordinary records.
    EXPECT_NE(e.record->MessageType(), BackMessageType::Error) << e.record->Exception()->what();
  }
}

TEST(ServerReplyTest, RepliesAndClosesOnABrokenConnectionFailWithTheirMessages) {
  Connected c;
  auto peer = RawWebSocket::ConnectTcp(c.port);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Handshake(), "HTTP/1.1 101 Switching Protocols");
  const Record connect = c.ConnectRecord();
  ASSERT_NE(connect, nullptr);
  peer->HangUp();
  WaitForClose(*c.log);
  // Taken after the close record has arrived; counted earlier, that record would look like one
  // raised by the operations below.
  const std::size_t recordsBefore = c.log->Items().size();

  Task<void> reply = connect->ReplyMessage("too late");
  AwaitEnd(reply, "the reply");
  EXPECT_NE(CauseOf(reply.Exception(), TarvoMessages::ReplyFailed), nullptr);
  Task<void> close = connect->Close();
  AwaitEnd(close, "the close");
  EXPECT_NE(CauseOf(close.Exception(), TarvoMessages::ServerCloseFailed), nullptr);
  // Neither operation raises anything.
  EXPECT_EQ(c.log->Items().size(), recordsBefore);
}

TEST(ServerReplyTest, AHandlerRepliesOnTheRecordItHandles) {
  auto server = MakeServer(false);
  EchoReplies(*server);
  const std::uint16_t port = StartServer(*server);
  WsClient client;
  ASSERT_FALSE(client.Connect(port));
  // The empty text is a message too and must come back as the bare prefix.
  for (const char* text : {"one", "two", ""}) {
    ASSERT_FALSE(client.Write(text));
    WsClient::Message answer = client.Read();
    ASSERT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.data, std::string("echo: ") + text);
  }
  ASSERT_FALSE(client.Close());
}

}  // namespace
}  // namespace ft::test
