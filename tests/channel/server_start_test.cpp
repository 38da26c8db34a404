// Starting the server and accepting WebSocket upgrades: the start on the caller's thread,
// its failures, the connect record, and a failing ClientConnected handler.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpListener.h"
#include "tests/channel/test_support_server.h"

namespace ft::test {
namespace {

TEST(ServerStartTest, ServerStartedRunsOnTheCallersThreadBeforeTheStartReturns) {
  auto server = MakeServer(false);
  std::atomic<int> raised{0};
  // A plain variable is enough here: the handler writes it inside StartTarvoServer on this same
  // thread, and the checks read it after the call has returned.
  std::thread::id raisedOn;
  server->ServerStarted += [&](TarvoServer& sender, const EventArgs&) {
    EXPECT_EQ(&sender, server.get());
    EXPECT_TRUE(sender.IsListening());
    raisedOn = std::this_thread::get_id();
    ++raised;
  };
  EXPECT_FALSE(server->IsListening());
  // The returned task stands for the whole accept loop, so it stays incomplete while the server
  // listens. That the start itself succeeded shows in IsListening and in the event having been
  // raised.
  Task<void> start = server->StartTarvoServer();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(raisedOn, std::this_thread::get_id());
  EXPECT_TRUE(server->IsListening());
  EXPECT_FALSE(start.IsCompleted()) << "the accept loop ended";
}

TEST(ServerStartTest, AFailedStartFailsItsTaskBeforeServerStarted) {
  // A port that another socket holds.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor's constructor binds and listens, so
  // the port stays taken until holder leaves scope at the end of the test.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string taken =
      "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port()) + "/";

  struct Case {
    const char* name;
    std::vector<std::string> prefixes;
  };
  // The third case puts a usable prefix before the rejected one, so a start that has got past its
  // first prefix must still end with IsListening false.
  const Case cases[] = {
      {"port taken", {taken}},
      {"malformed prefix", {"not a prefix"}},
      {"second prefix rejected", {"http://127.0.0.1:0/", "http://127.0.0.1:0/no-slash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<TarvoServer>(false, c.prefixes);
    bool started = false;
    server->ServerStarted += [&](TarvoServer&, const EventArgs&) { started = true; };
    Task<void> start = server->StartTarvoServer();
    ASSERT_TRUE(start.IsCompleted()) << "a failure before the first wait gives a failed task";
    std::exception_ptr cause = CauseOf(start.Exception(), TarvoMessages::ServerStartFailed);
    // Rethrowing is how the type behind an exception_ptr is tested. The empty
    // HttpListenerException branch is the passing one; any other type is reported with its
    // message.
    try {
      std::rethrow_exception(cause);
    } catch (const HttpListenerException&) {
    } catch (...) {
      ADD_FAILURE() << "the cause is not the listener's rejection: " << MessageOf(cause);
    }
    EXPECT_FALSE(server->IsListening());
    EXPECT_FALSE(started);
  }
}

TEST(ServerStartTest, AStartNeverThrowsFromTheCall) {
  // Not owned by a shared_ptr, so its loops could not keep it alive.
  TarvoServer unowned(false, {"http://127.0.0.1:0/"});
  Task<void> start = unowned.StartTarvoServer();
  ASSERT_TRUE(start.IsCompleted());
  EXPECT_NE(CauseOf(start.Exception(), TarvoMessages::ServerStartFailed), nullptr);
  EXPECT_FALSE(unowned.IsListening());
}

TEST(ServerStartTest, AFailingServerStartedHandlerFailsTheStart) {
  auto server = MakeServer(false);
  // The handler runs inside the StartTarvoServer call, yet its exception must come out through the
  // task, as the cause under ServerStartFailed.
  server->ServerStarted +=
      [](TarvoServer&, const EventArgs&) { throw std::runtime_error("started handler failed"); };
  Task<void> start = server->StartTarvoServer();
  ASSERT_TRUE(start.IsCompleted());
  EXPECT_EQ(MessageOf(CauseOf(start.Exception(), TarvoMessages::ServerStartFailed)),
            "started handler failed");
  // The event is raised once listening has begun, and a failing handler does not undo that. This
  // differs from a rejected prefix, after which IsListening is false.
  EXPECT_TRUE(server->IsListening());
}

TEST(ServerStartTest, ASecondStartFailsAndTheFirstGoesOn) {
  auto server = MakeServer(false);
  // ExpectServes waits for an "echo: " answer, so this handler has to be subscribed before the
  // port is used.
  EchoReplies(*server);
  const std::uint16_t port = StartServer(*server);
  Task<void> again = server->StartTarvoServer();
  ASSERT_TRUE(again.IsCompleted());
  EXPECT_NE(CauseOf(again.Exception(), TarvoMessages::ServerStartFailed), nullptr);
  // A full round trip on the first start's port shows that the failed second start left its
  // listener and accept loop working.
  ExpectServes(port);
}

TEST(ServerStartTest, TheConnectRecordCarriesTheUpgradesUrlHeadersAndAddress) {
  auto server = MakeServer(false);
  auto log = CollectRecords(*server);
  const std::uint16_t port = StartServer(*server);

  WsClient client;
  ASSERT_FALSE(client.Connect(port, "/chat?room=1", "chat, superchat"));
  // The answer names no sub-protocol, whatever the peer offers.
  EXPECT_EQ(client.HandshakeResponse().count(http::field::sec_websocket_protocol), 0u);
  // The client's handshake can finish before the server has raised ClientConnected, so the log is
  // read only after this wait.
  log->WaitForCount(1, "the connect record");

  const Raised connect = log->Items().front();
  EXPECT_EQ(connect.event, ServerEvent::ClientConnected);
  const Record& r = connect.record;
  ASSERT_NE(r->RequestURL(), nullptr);
  EXPECT_EQ(r->RequestURL()->PathAndQuery(), "/chat?room=1");
  // The prefix asked for port 0, so the URL has to carry the port really bound.
  EXPECT_EQ(r->RequestURL()->Port(), port);
  EXPECT_EQ(r->MessageType(), BackMessageType::Text);
  ASSERT_NE(r->CurrentWebSocket(), nullptr);
  ASSERT_NE(r->WSHeader(), nullptr);
  EXPECT_EQ(r->WSHeader()->Get("sec-websocket-protocol"), "chat, superchat");
  EXPECT_EQ(r->Exception(), nullptr);
  EXPECT_EQ(r->IpAddress(), "127.0.0.1");
  // The text is present but empty, while the bytes are a null pointer: a connect record counts as
  // an empty text message.
  EXPECT_EQ(r->TextMessage(), std::string());
  EXPECT_EQ(r->BinaryMessage(), nullptr);
  EXPECT_TRUE(r->EndOfMessage());

  ASSERT_FALSE(client.Close());
  WaitForClose(*log);
}

TEST(ServerStartTest, ClientConnectedIsHandledBeforeTheConnectionsFirstRecord) {
  // The log is filled by hand instead of through CollectRecords, because the pause must come
  // before the Add. If the loop received during those 200 ms, the message would be logged first
  // and the order check would fail.
  auto server = MakeServer(false);
  auto log = std::make_shared<RecordLog>();
  server->ClientConnected += [log](TarvoServer&, const Record& r) {
    // A slow handler: the loop must not receive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log->Add({ServerEvent::ClientConnected, r});
  };
  server->MessageReceived += [log](TarvoServer&, const Record& r) {
    log->Add({ServerEvent::MessageReceived, r});
  };
  const std::uint16_t port = StartServer(*server);
  WsClient client;
  ASSERT_FALSE(client.Connect(port));
  // Sent without waiting for the connect record, so that the message can reach the server while
  // the handler still sleeps.
  ASSERT_FALSE(client.Write("at once"));
  log->WaitForCount(2, "the connect and message records");
  std::vector<Raised> events = log->Items();
  EXPECT_EQ(events[0].event, ServerEvent::ClientConnected);
  EXPECT_EQ(events[1].event, ServerEvent::MessageReceived);
  EXPECT_FALSE(client.Close());
}

TEST(ServerStartTest, WithoutClientConnectedHandlersTheLoopStillStarts) {
  auto server = MakeServer(false);
  EchoReplies(*server);
  const std::uint16_t port = StartServer(*server);
  ExpectServes(port);
}

TEST(ServerStartTest, AFailingClientConnectedHandlerDropsOnlyThatConnection) {
  auto server = MakeServer(false);
  std::atomic<int> connects{0};
  // The count decides which connection fails: the first sees 0 and throws, the one made by
  // ExpectServes sees 1 and passes.
  server->ClientConnected += [&connects](TarvoServer&, const Record&) {
    if (connects++ == 0) throw std::runtime_error("connect handler failed");
  };
  // Subscribed after the throwing handler, whose exception keeps the refused connection's connect
  // record out of this log. In the opposite order the log would hold four records instead of
  // three.
  auto log = CollectRecords(*server);
  EchoReplies(*server);
  const std::uint16_t port = StartServer(*server);

  WsClient refused;
  // The upgrade is answered before ClientConnected is handled, so even the refused client connects
  // without error and learns of the drop only when it reads.
  ASSERT_FALSE(refused.Connect(port));
  WsClient::Message answer = refused.Read();
  EXPECT_TRUE(answer.error) << "the dropped connection delivered a message";
  ExpectServes(port);
  WaitForClose(*log);
  // The failed connection got no loop: every record is the good connection's.
  std::vector<Raised> events = log->Items();
  // One connect, one message and one close, all from the client inside ExpectServes. The assertion
  // also guards the front() calls below against an empty log.
  ASSERT_EQ(events.size(), 3u);
  for (const Raised& e : events) {
    EXPECT_EQ(e.record->CurrentWebSocket(), events.front().record->CurrentWebSocket());
  }
}

}  // namespace
}  // namespace ft::test
