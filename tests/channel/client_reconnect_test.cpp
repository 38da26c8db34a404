// The client's connection loop: what follows a closed connection, a failed connect and a
// failure during communication, with and without automatic reconnection; the limit rule;
// bad addresses; handlers that throw.

#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/ReconnectRule.h"
#include "channel/TarvoClient.h"
#include "tests/channel/test_support_client.h"

namespace ft {
namespace {

using namespace test;
using Kind = ClientEvent::Kind;

// Long enough that a pause where none belongs makes the test run out of time.
constexpr int kNoPauseExpected = 60'000;

// Gathering is off for these tests. A `maxTimes` of -1 means no limit, and the delay is the pause
// before a retry that follows a failure.
std::shared_ptr<TarvoClient> MakeClient(const std::string& address, bool autoReconnect,
                                        int maxTimes, int delayMilliseconds) {
  return std::make_shared<TarvoClient>(address, autoReconnect, false,
                                       TarvoClient::ReconnectSettings{maxTimes, delayMilliseconds});
}

// Drops the details of the events so that a test can compare their order in one step.
std::vector<Kind> KindsOf(const std::vector<ClientEvent>& events) {
  std::vector<Kind> kinds;
  for (const ClientEvent& event : events) kinds.push_back(event.kind);
  return kinds;
}

// Waits until `seen` holds `count` sockets of the client, each new one added as the client
// takes it. They are held, so that a freed socket's address cannot come back as a "new"
// one.
void WaitForSockets(TarvoClient& client, std::vector<std::shared_ptr<ClientWebSocket>>& seen,
                    std::size_t count, std::string_view what) {
  // `seen` must hold at least one socket on entry, since the check reads its last element. The
  // client is polled, so a socket replaced between two looks is missed: the client has gone
  // through at least `count` sockets, perhaps more.
  Eventually(
      [&] {
        auto current = client.ClientWebSocket();
        if (current != seen.back()) seen.push_back(current);
        return seen.size() >= count;
      },
      what);
}

// A type of its own, so that a test can tell the handler's exception from a failure of the client
// itself.
class HandlerFailure : public std::runtime_error {
 public:
  HandlerFailure() : std::runtime_error("handler failed") {}
};

void ExpectFailedWithHandlerFailure(const Task<void>& loop) {
  AwaitEnd(loop, "the connection loop");
  // Stops before the rethrow below, which needs a stored exception.
  ASSERT_TRUE(loop.IsFaulted());
  EXPECT_THROW(std::rethrow_exception(loop.Exception()), HandlerFailure);
}

// An attempt is allowed when the limit is -1 or the counter is not above the limit. With limit 0
// the counter may be 0 but not 1; with -2 even 0 is too high.
TEST(ReconnectRule, AllowsAFurtherAttemptWhileTheCounterIsAtMostTheLimit) {
  struct Case {
    const char* name;
    int attempts;
    int maxTimes;
    bool allowed;
  };
  const Case cases[] = {
      {"no limit, first failure", 0, -1, true},
      {"no limit, counter at its top", INT_MAX, -1, true},
      {"limit 0, after a communication failure", 0, 0, true},
      {"limit 0, second failed connect", 1, 0, false},
      {"limit 2, at the limit", 2, 2, true},
      {"limit 2, past the limit", 3, 2, false},
      {"a negative limit other than -1 allows nothing", 0, -2, false},
      {"largest limit", INT_MAX, INT_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReconnectAllowed(c.attempts, c.maxTimes), c.allowed) << c.name;
  }
}

// At INT_MAX a further increment would overflow a signed int, so the counter stays there. From -1
// the next value is 0, the number of a first attempt.
TEST(ReconnectRule, TheCounterStopsAtItsTop) {
  EXPECT_EQ(NextReconnectAttempt(-1), 0);
  EXPECT_EQ(NextReconnectAttempt(41), 42);
  EXPECT_EQ(NextReconnectAttempt(INT_MAX), INT_MAX);
}

TEST(ClientLoop, ConstructionSetsTheInitialValuesAndConnectsNothing) {
  RawWebSocketListener listener;
  // Uses the constructor without reconnect settings, so the limit of -1 and the delay of 100 below
  // are the defaults.
  auto client = std::make_shared<TarvoClient>(listener.Url(), true, false);
  EXPECT_EQ(client->ServerAddress(), listener.Url());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(client->AutoReconnect());
  EXPECT_FALSE(client->GatherFrames());
  EXPECT_EQ(client->ReconnectMaxTimes(), -1);
  EXPECT_EQ(client->ReceiveBufferSize(), 1024);
  EXPECT_EQ(client->ReconnectTryDelay(), 100);
  ASSERT_TRUE(client->ClientWebSocket());
  EXPECT_EQ(client->ClientWebSocket()->State(), WebSocketState::None);
  // Waits 200 ms for a connection that must not come; a shorter look could miss one made in the
  // background.
  EXPECT_FALSE(listener.AcceptAndDrop(200ms)) << "the constructor connected";
}

// A regular close is followed by a new attempt without a pause. The 60 s delay makes a wrongly
// inserted pause outlast the waits, and limit 0 shows that one retry is still allowed after a
// successful connect.
TEST(ClientLoop, AServerCloseEndsTheConnectionAndReconnectsAtOnceOnANewSocket) {
  std::shared_ptr<ClientWebSocket> first;
  ConnectedClient opened(
      [](const std::string& address) { return MakeClient(address, true, 0, kNoPauseExpected); },
      [&](TarvoClient& started) { first = started.ClientWebSocket(); });
  opened.connection->SendClose(1000, "Connection Closed");
  EXPECT_EQ(ReadClientFrame(*opened.connection).payload, ClosePayload<std::string>(1000, ""));
  opened.connection->HangUp();

  // The last two checks need this second connection to be still up.
  auto next = AcceptClient(opened.listener);
  opened.recorder.WaitForCount(Kind::Connected, 2, "the second Connected");
  const std::vector<ClientEvent> events = opened.recorder.Events();
  ASSERT_EQ(KindsOf(events),
            (std::vector<Kind>{Kind::Connected, Kind::ConnectionClosed, Kind::Connected}));
  // The recorder notes IsConnected at the moment of the event, so these checks fix the order of
  // the flag's changes and the handler calls.
  EXPECT_TRUE(events[0].isConnected) << "Connected comes after IsConnected is set";
  EXPECT_EQ(events[0].socket, first) << "the first attempt uses the constructor's socket";
  EXPECT_TRUE(events[1].isConnected) << "ConnectionClosed comes before IsConnected is cleared";
  EXPECT_EQ(events[1].socket, first);
  EXPECT_NE(events[2].socket, first) << "the next attempt needs a new socket";
  EXPECT_TRUE(opened.client->IsConnected());
  EXPECT_FALSE(opened.loop.IsCompleted());
}

// The limit is -1, so the retry rule would allow another attempt; it is the disabled reconnection
// alone that ends the loop.
TEST(ClientLoop, WithoutReconnectionAServerCloseEndsTheLoop) {
  ConnectedClient opened(
      [&](const std::string& address) { return MakeClient(address, false, -1, kNoPauseExpected); });
  opened.connection->SendClose(1000, "Connection Closed");
  ReadClientFrame(*opened.connection);
  opened.connection->HangUp();
  AwaitEnd(opened.loop, "the connection loop");
  EXPECT_FALSE(opened.loop.IsFaulted());
  EXPECT_EQ(KindsOf(opened.recorder.Events()),
            (std::vector<Kind>{Kind::Connected, Kind::ConnectionClosed}));
  EXPECT_FALSE(opened.client->IsConnected());
  EXPECT_FALSE(opened.listener.AcceptAndDrop(200ms)) << "a further attempt";
}

TEST(ClientLoop, WithoutReconnectionAnUnreachableServerGivesOneErrorRecord) {
  HangUpPeer hangUp;
  struct Case {
    const char* name;
    std::string address;
  };
  // The two ways a connect can fail: the TCP connection is refused, or it is made and then dropped
  // before the WebSocket handshake completes.
  const Case cases[] = {{"nothing listening", AddressOfPort(FreePort())},
                        {"a peer that hangs up", hangUp.Address()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient(c.address, false, -1, kNoPauseExpected);
    ClientRecorder recorder(*client);
    const std::shared_ptr<ClientWebSocket> first = client->ClientWebSocket();
    Task<void> loop = client->StartTarvoClient();
    AwaitEnd(loop, "the connection loop");
    EXPECT_FALSE(loop.IsFaulted());
    const std::vector<ClientEvent> events = recorder.Events();
    // One event in all: neither Connected nor ConnectionClosed is raised for a connection that
    // never opened.
    ASSERT_EQ(KindsOf(events), (std::vector<Kind>{Kind::MessageReceived}));
    ExpectErrorRecord(events[0], TarvoMessages::ClientConnectFailed);
    EXPECT_EQ(events[0].socket, first) << "one attempt, on the constructor's socket";
    EXPECT_EQ(client->ClientWebSocket(), first);
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST(ClientLoop, AnUnreachableServerIsTriedAgainUntilItAppears) {
  constexpr int kDelay = 30;
  // The port is chosen before anything listens on it, so that the listener can appear there later,
  // between two attempts.
  const std::uint16_t port = FreePort();
  auto client = MakeClient(AddressOfPort(port), true, -1, kDelay);
  ClientRecorder recorder(*client);
  // Taken before the start, so that the measured time cannot come out shorter than the pauses it
  // contains.
  const auto start = Clock::now();
  Task<void> loop = client->StartTarvoClient();

  // Starts with the constructor's socket, so waiting for four sockets means three replacements and
  // at least 3 x 30 = 90 ms of pauses.
  std::vector<std::shared_ptr<ClientWebSocket>> seen{client->ClientWebSocket()};
  WaitForSockets(*client, seen, 4, "three retries");
  // The third new socket belongs to the fourth attempt at the earliest: three pauses.
  EXPECT_GE(Clock::now() - start, 3 * std::chrono::milliseconds(kDelay));
  // The vector keeps the sockets alive, so equal addresses would mean that a socket was really
  // reused.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(recorder.Events().size(), 0u) << "failed attempts are not reported";

  RawWebSocketListener listener(port);
  auto connection = AcceptClient(listener);
  recorder.WaitForCount(Kind::Connected, 1, "Connected");
  // A record after the connect gives the recorder a second look at the counter, by then reset.
  connection->SendText("after the retries");
  recorder.WaitForCount(Kind::MessageReceived, 1, "the record");
  const std::vector<ClientEvent> events = recorder.Events();
  ASSERT_EQ(KindsOf(events), (std::vector<Kind>{Kind::Connected, Kind::MessageReceived}));
  // The attempt that connects is the fourth or a later one; with the first numbered 0, its counter
  // is at least 3.
  EXPECT_GE(events[0].reconnectAttempts, 3) << "Connected is raised before the counter is reset";
  EXPECT_EQ(events[1].reconnectAttempts, 0) << "a connect sets the counter back to 0";
  EXPECT_TRUE(client->IsConnected());
}

TEST(ClientLoop, RetriesAfterAFailedConnectComeEachOnANewSocketAfterAPause) {
  constexpr int kDelay = 40;
  HangUpPeer peer;
  auto client = MakeClient(peer.Address(), true, -1, kDelay);
  // The peer is declared before the client and so outlives this test's pointer to it. The weak
  // pointer keeps the callback from owning the client; once the client is gone, the callback gives
  // null.
  peer.Observe([observed = std::weak_ptr(client)]() -> std::shared_ptr<void> {
    auto held = observed.lock();
    return held ? held->ClientWebSocket() : nullptr;
  });
  ClientRecorder recorder(*client);
  Task<void> loop = client->StartTarvoClient();
  Eventually([&] { return peer.Calls().size() >= 4; }, "four attempts");

  // A copy that may hold more than four calls, as the loop is still running; the checks below go
  // by its actual size.
  const std::vector<HangUpPeer::Call> calls = peer.Calls();
  std::set<std::shared_ptr<void>> sockets;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i].observed);
    sockets.insert(calls[i].observed);
    if (i > 0) {
      // The client can notice a failure only after the peer has hung up, and the next attempt is
      // hung up on only after it has begun. The time between two hang-ups therefore covers the
      // whole pause.
      EXPECT_GE(calls[i].hungUpAt - calls[i - 1].hungUpAt, std::chrono::milliseconds(kDelay))
          << "attempt " << i + 1 << " came without a full pause";
    }
  }
  EXPECT_EQ(sockets.size(), calls.size()) << "an attempt reused a socket";
  EXPECT_EQ(recorder.Events().size(), 0u);
  EXPECT_FALSE(client->IsConnected());
}

// With reconnection on, the loop ends by itself once the counter passes the limit. It ends without
// a fault and without an error record, unlike a failed connect with reconnection off.
TEST(ClientLoop, TheLimitRuleBoundsTheAttemptsAndThenTheLoopEnds) {
  struct Case {
    int maxTimes;
    std::size_t attempts;
  };
  // The attempts number limit + 2, because they are counted from 0 and the check comes after a
  // failure. With limit 0, attempt 0 fails and 0 <= 0 allows another; attempt 1 fails and 1 > 0
  // ends the loop. With limit 2, the counters 0 to 3 give four attempts.
  const Case cases[] = {{0, 2}, {2, 4}};
  constexpr int kDelay = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE("ReconnectMaxTimes " + std::to_string(c.maxTimes));
    HangUpPeer peer;
    auto client = MakeClient(peer.Address(), true, c.maxTimes, kDelay);
    ClientRecorder recorder(*client);
    const auto start = Clock::now();
    Task<void> loop = client->StartTarvoClient();
    AwaitEnd(loop, "the connection loop");
    EXPECT_FALSE(loop.IsFaulted());
    EXPECT_EQ(peer.Calls().size(), c.attempts);
    // The pauses lie between attempts, one fewer than the attempts: 5 ms for two of them, 15 ms
    // for four.
    EXPECT_GE(Clock::now() - start,
              static_cast<int>(c.attempts - 1) * std::chrono::milliseconds(kDelay));
    EXPECT_EQ(recorder.Events().size(), 0u) << "giving up is not reported";
  }
}

// Nobody is there to count the attempts, so the elapsed time stands in for them: limit 2 gives
// four attempts with three pauses of 20 ms, at least 60 ms.
TEST(ClientLoop, TheLimitRuleAlsoEndsTheLoopWithNothingListening) {
  constexpr int kDelay = 20;
  auto client = MakeClient(AddressOfPort(FreePort()), true, 2, kDelay);
  ClientRecorder recorder(*client);
  const auto start = Clock::now();
  Task<void> loop = client->StartTarvoClient();
  AwaitEnd(loop, "the connection loop");
  EXPECT_FALSE(loop.IsFaulted());
  EXPECT_GE(Clock::now() - start, 3 * std::chrono::milliseconds(kDelay))
      << "four attempts, three pauses";
  EXPECT_EQ(recorder.Events().size(), 0u);
}

// A connection dropped without a close frame counts as a failure, so the pause applies here,
// unlike after a regular server close. Limit 0 still allows the retry because the successful
// connect has set the counter back to 0.
TEST(ClientLoop, AReceiveFailureClosesTheConnectionThenPausesAndReconnects) {
  constexpr int kDelay = 80;
  ConnectedClient opened(
      [&](const std::string& address) { return MakeClient(address, true, 0, kDelay); });
  const std::shared_ptr<ClientWebSocket> first = opened.client->ClientWebSocket();

  // Taken before the hang-up, so that the interval up to the new connection contains the full 80
  // ms pause.
  const auto dropped = Clock::now();
  opened.connection->HangUp();
  opened.recorder.WaitForCount(Kind::ConnectionClosed, 1, "ConnectionClosed");
  auto next = AcceptClient(opened.listener);
  const auto reconnected = Clock::now();
  opened.recorder.WaitForCount(Kind::Connected, 2, "the second Connected");

  EXPECT_GE(reconnected - dropped, std::chrono::milliseconds(kDelay));
  const std::vector<ClientEvent> events = opened.recorder.Events();
  // No error record appears among the events: with a retry to follow, the failure stays
  // unreported.
  ASSERT_EQ(KindsOf(events),
            (std::vector<Kind>{Kind::Connected, Kind::ConnectionClosed, Kind::Connected}));
  EXPECT_TRUE(events[1].isConnected);
  EXPECT_EQ(events[1].socket, first);
  EXPECT_NE(events[2].socket, first);
  EXPECT_FALSE(opened.loop.IsCompleted());
}

// The counterpart with reconnection off: the closing step runs first, and the failure is reported
// after it, when IsConnected is already false. The record still names the socket that failed.
TEST(ClientLoop, WithoutReconnectionAReceiveFailureGivesOneErrorRecordAfterTheClose) {
  ConnectedClient opened(
      [&](const std::string& address) { return MakeClient(address, false, -1, kNoPauseExpected); });
  opened.connection->HangUp();
  AwaitEnd(opened.loop, "the connection loop");
  EXPECT_FALSE(opened.loop.IsFaulted());
  const std::vector<ClientEvent> events = opened.recorder.Events();
  ASSERT_EQ(KindsOf(events),
            (std::vector<Kind>{Kind::Connected, Kind::ConnectionClosed, Kind::MessageReceived}));
  EXPECT_TRUE(events[1].isConnected);
  EXPECT_FALSE(events[2].isConnected) << "the Error record comes after the closing step";
  ExpectErrorRecord(events[2], TarvoMessages::ClientCommunicationFailed);
  EXPECT_EQ(events[2].socket, events[0].socket);
  EXPECT_FALSE(opened.client->IsConnected());
}

// Some of these do not form an absolute URI; others do, but with a scheme that is not a WebSocket
// one. The client must treat both kinds as a failed connect.
const char* const kBadAddresses[] = {"not a uri", "http://x/", "", "/relative/path",
                                     "ftp://127.0.0.1/"};

TEST(ClientLoop, WithoutReconnectionABadAddressGivesOneErrorRecord) {
  for (const char* address : kBadAddresses) {
    SCOPED_TRACE(std::string("address \"") + address + "\"");
    auto client = MakeClient(address, false, -1, kNoPauseExpected);
    ClientRecorder recorder(*client);
    Task<void> loop = client->StartTarvoClient();
    AwaitEnd(loop, "the connection loop");
    EXPECT_FALSE(loop.IsFaulted());
    const std::vector<ClientEvent> events = recorder.Events();
    ASSERT_EQ(KindsOf(events), (std::vector<Kind>{Kind::MessageReceived}));
    ExpectErrorRecord(events[0], TarvoMessages::ClientConnectFailed);
    // The address is turned down before the socket starts to connect, so its state is still the
    // initial one.
    EXPECT_EQ(client->ClientWebSocket()->State(), WebSocketState::None);
  }
}

// A bad address fails at once, without waiting for the network, so a loop that went on retrying on
// the caller's thread would hold up the start. The client with the long pause shows that the start
// returns during the first pause; the one with a 1 ms pause shows that retries do follow.
TEST(ClientLoop, ABadAddressGivesControlBackAtOnceAndIsRetriedInTheBackground) {
  for (const char* address : kBadAddresses) {
    SCOPED_TRACE(std::string("address \"") + address + "\"");
    // A long pause: if any pause or retry ran on this thread, the start would not return
    // with the first socket still in place.
    auto patient = MakeClient(address, true, -1, kNoPauseExpected);
    const std::shared_ptr<ClientWebSocket> first = patient->ClientWebSocket();
    Task<void> patientLoop = patient->StartTarvoClient();
    EXPECT_FALSE(patientLoop.IsCompleted());
    // Still the first socket: the replacement comes with the retry, which is 60 s away.
    EXPECT_EQ(patient->ClientWebSocket(), first);

    auto eager = MakeClient(address, true, -1, 1);
    std::vector<std::shared_ptr<ClientWebSocket>> seen{eager->ClientWebSocket()};
    Task<void> eagerLoop = eager->StartTarvoClient();
    EXPECT_FALSE(eagerLoop.IsCompleted());
    // Three sockets, the constructor's included, mean two retries while this thread does nothing
    // but look.
    WaitForSockets(*eager, seen, 3, "two retries in the background");
    EXPECT_FALSE(eager->IsConnected());
  }
}

TEST(ClientLoop, TheStartReturnsWhenEveryAttemptFailsAtOnceWithoutPauseOrLimit) {
  // Were the retries run on the caller's thread, this start would never return.
  auto client = MakeClient("not a uri", true, -1, 0);
  // The start runs on a thread of its own so that the wait for it can be bounded. The lambda holds
  // its own reference to the client.
  std::future<Task<void>> started =
      std::async(std::launch::async, [client] { return client->StartTarvoClient(); });
  ASSERT_EQ(started.wait_for(kBound), std::future_status::ready) << "did not finish: the start";
  // Without a limit the loop has no reason to end, so the start must have returned while it was
  // still running.
  EXPECT_FALSE(started.get().IsCompleted());
}

// An exception from this handler is not treated as a lost connection: there is no retry, no
// ConnectionClosed and no error record, and the loop's task carries the exception.
TEST(ClientLoop, AConnectedHandlerThatThrowsEndsTheLoopWithItsFailure) {
  ConnectedClient opened(
      [&](const std::string& address) { return MakeClient(address, true, -1, 1); },
      [&](TarvoClient& started) {
        started.Connected += [](TarvoClient&, const EventArgs&) { throw HandlerFailure(); };
      });
  ExpectFailedWithHandlerFailure(opened.loop);
  EXPECT_TRUE(opened.client->IsConnected())
      << "IsConnected keeps its value from the handler's call";
  // Traffic after the loop's end must raise no event; the last check of this test would show one.
  opened.connection->SendText("ignored");
  opened.connection->HangUp();
  // The retry delay is 1 ms, so 300 ms is ample time for an attempt that should not come.
  EXPECT_FALSE(opened.listener.AcceptAndDrop(300ms)) << "a further attempt";
  EXPECT_EQ(KindsOf(opened.recorder.Events()), (std::vector<Kind>{Kind::Connected}));
}

// The hang-up leads the loop into its closing step, where the handler throws before IsConnected is
// cleared. That is why the flag stays true although the connection is gone.
TEST(ClientLoop, AConnectionClosedHandlerThatThrowsEndsTheLoopWithItsFailure) {
  ConnectedClient opened(
      [&](const std::string& address) { return MakeClient(address, true, -1, 1); },
      [&](TarvoClient& started) {
        started.ConnectionClosed += [](TarvoClient&, const EventArgs&) { throw HandlerFailure(); };
      });
  opened.connection->HangUp();
  ExpectFailedWithHandlerFailure(opened.loop);
  EXPECT_TRUE(opened.client->IsConnected())
      << "IsConnected keeps its value from the handler's call";
  EXPECT_FALSE(opened.listener.AcceptAndDrop(300ms)) << "a further attempt";
}

// The error record is the loop's last act here, so nothing is left to turn the handler's exception
// into a report, and it ends the loop's task as a fault.
TEST(ClientLoop, AHandlerThatThrowsOnAnErrorRecordEndsTheLoopWithItsFailure) {
  auto client = MakeClient("not a uri", false, -1, 1);
  client->MessageReceived += [](TarvoClient&, const auto&) { throw HandlerFailure(); };
  Task<void> loop = client->StartTarvoClient();
  ExpectFailedWithHandlerFailure(loop);
}

// An exception thrown while a received record is handled takes the same path as a failed receive:
// ConnectionClosed, then an error record, and a loop that ends without a fault.
TEST(ClientLoop, AHandlerThatThrowsOnAReceivedRecordIsACommunicationFailure) {
  ConnectedClient opened(
      [&](const std::string& address) { return MakeClient(address, false, -1, 1); },
      [&](TarvoClient& started) {
        started.MessageReceived +=
            [](TarvoClient&, const std::shared_ptr<const TarvoClientEventArgs>& record) {
              // Lets the error record pass; throwing on it as well would fault the loop, as in the
              // test before this one.
              if (record->MessageType() != BackMessageType::Error) throw HandlerFailure();
            };
      });
  opened.connection->SendFrame(Opcode::Binary, true, "bytes");
  AwaitEnd(opened.loop, "the connection loop");
  EXPECT_FALSE(opened.loop.IsFaulted());
  const std::vector<ClientEvent> events = opened.recorder.Events();
  ASSERT_EQ(KindsOf(events), (std::vector<Kind>{Kind::Connected, Kind::MessageReceived,
                                                Kind::ConnectionClosed, Kind::MessageReceived}));
  ExpectErrorRecord(events[3], TarvoMessages::ClientCommunicationFailed);
  // The handler's exception arrives wrapped, so the outer type is checked before the inner
  // exception is rethrown.
  const auto* failure =
      dynamic_cast<const ZelkTarvoException*>(events[3].record->Exception().get());
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(std::rethrow_exception(failure->InnerException()), HandlerFailure);
  EXPECT_EQ(events[0].socket->State(), WebSocketState::Open)
      << "the client neither closes nor releases the socket after a failure";
}

}  // namespace
}  // namespace ft
