/*
 * Drives the server and client WebSocket ends over loopback TCP and checks both what the socket
 * reports and what reaches the other side. The peer is either raw, so that a test picks the exact
 * bytes, frames and silences, or one of Beast's, whose blocking calls often need a thread of their
 * own. Simple steps wait for each task at once; tests of overlap keep the task, let the peer act,
 * then await it. Buffers must outlive the tasks that use them, and a thread blocked in the peer
 * can be joined only after the socket has done its part. The frame tracker is tested at the end
 * with plain bytes and no connection.
 */
#include "platform/WebSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/HttpListener.h"
#include "platform/detail/FrameTracker.h"
#include "platform/detail/Timeouts.h"
#include "tests/platform/websocket_ends.h"
#include "tests/support/temporary_folder.h"

namespace ft {
namespace {

using namespace ft::test;

// A server end, one peer that has done the opening handshake with it (a raw one or
// Beast's), and the server's socket for that peer: the opening of most tests here.
template <class Peer>
struct Opened {
  // The accept is started first and awaited last. Beast's client blocks in its constructor until
  // the handshake is answered, and the accept cannot finish without a peer, so awaiting it before
  // connecting would hang.
  explicit Opened(std::chrono::seconds keepAlive = 30s)
      : accepting(server.Accept(keepAlive)),
        peer(Connect(server.Port())),
        socket(Await(accepting)) {}

  // Members are initialised in this order, whatever the constructor's list says: the port needs
  // the server, and the socket needs both the accept task and a connected peer. Destruction runs
  // backwards, so this reference to the socket goes first and the server last.
  ServerEnd server;
  Task<std::shared_ptr<WebSocket>> accepting;
  std::unique_ptr<Peer> peer;
  std::shared_ptr<WebSocket> socket;

 private:
  // The raw peer comes from a factory function and other peers from a constructor that takes the
  // port. With `if constexpr` the branch not chosen is discarded, so a peer type needs just one of
  // the two.
  static std::unique_ptr<Peer> Connect(std::uint16_t port) {
    if constexpr (std::is_same_v<Peer, RawWebSocket>) {
      return RawWebSocket::Connect(port);
    } else {
      return std::make_unique<Peer>(port);
    }
  }
};

// Restores the handshake limit that a test shortens.
class HandshakeTimeout {
 public:
  // The old limit is read in the initialiser, before the body overwrites it. Tests declare this
  // object ahead of the socket it should affect, so the short limit is in force from the socket's
  // start and is restored after the socket's local is destroyed.
  explicit HandshakeTimeout(std::chrono::milliseconds limit)
      : saved_(detail::WebSocketHandshakeTimeout()) {
    detail::SetWebSocketHandshakeTimeout(limit);
  }
  ~HandshakeTimeout() { detail::SetWebSocketHandshakeTimeout(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

// A copy of one receive's outcome that owns its bytes, so it stays valid after the buffer is gone.
struct Received {
  int count = 0;
  WebSocketMessageType type = WebSocketMessageType::Binary;
  bool end = false;
  Bytes bytes;
  WebSocketReceiveResult result;
};

// Blocks until one receive completes. The buffer is local, which works because Await returns only
// once the task is over. A frame longer than bufferSize takes several calls: 1500 bytes with the
// default size come back as 1024 and then 476.
Received Receive(WebSocket& socket, std::size_t bufferSize = 1024) {
  std::vector<std::uint8_t> buffer(bufferSize);
  WebSocketReceiveResult result = Await(socket.ReceiveAsync(buffer));
  Received received;
  received.count = result.Count;
  received.type = result.MessageType;
  received.end = result.EndOfMessage;
  // Only the first Count bytes belong to this receive; the rest of the buffer is filler. A close
  // has a Count of 0 and leaves bytes empty.
  received.bytes.assign(buffer.begin(), buffer.begin() + result.Count);
  received.result = result;
  return received;
}

// Waiting here keeps the caller's bytes alive for the whole send, so a temporary may be passed.
void Send(WebSocket& socket, const Bytes& bytes, WebSocketMessageType type, bool end) {
  Await(socket.SendAsync(bytes, type, end));
}

// A Beast client connected to a server end.
class BeastClient {
 public:
  // Both steps are synchronous and throw on failure, so a constructed client has finished its
  // opening handshake. Something must already be accepting on the port, or the handshake waits for
  // an answer.
  explicit BeastClient(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  websocket::stream<tcp::socket>& Ws() { return ws_; }

 private:
  // Declared before the stream, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// ---- frames as the receive delivers them ----

struct SentFrame {
  Opcode opcode;
  bool fin;
  // Length of the payload alone, without the frame's header or mask.
  std::size_t size;
};

// What one receive into a 1024-byte buffer should report.
struct Expected {
  int count;
  WebSocketMessageType type;
  bool end;
};

// The frames of one message and the receives they should cause. The test makes exactly as many
// receives as are listed, so an entry too many would wait for data of the next case, and one too
// few would shift the results that follow.
struct FrameCase {
  const char* name;
  std::vector<SentFrame> frames;
  std::vector<Expected> receives;
};

constexpr auto kB = WebSocketMessageType::Binary;
constexpr auto kT = WebSocketMessageType::Text;

// A receive stops at the end of the buffer or of the frame, whichever comes first, and reports the
// end only with the last byte of a final frame. Fragments of 1025, 1024 and 1 bytes thus give 1024
// and 1, then 1024, then 1: the lone byte left of the first fragment is not topped up from the
// second, and only the last receive ends the message.
const FrameCase kFrameCases[] = {
    {"empty binary message", {{Opcode::Binary, true, 0}}, {{0, kB, true}}},
    {"empty text message", {{Opcode::Text, true, 0}}, {{0, kT, true}}},
    {"one byte", {{Opcode::Binary, true, 1}}, {{1, kB, true}}},
    {"one byte short of the buffer", {{Opcode::Binary, true, 1023}}, {{1023, kB, true}}},
    {"the buffer exactly", {{Opcode::Binary, true, 1024}}, {{1024, kB, true}}},
    {"one byte over the buffer",
     {{Opcode::Binary, true, 1025}},
     {{1024, kB, false}, {1, kB, true}}},
    {"2500 bytes",
     {{Opcode::Binary, true, 2500}},
     {{1024, kB, false}, {1024, kB, false}, {452, kB, true}}},
    {"2500 bytes of text",
     {{Opcode::Text, true, 2500}},
     {{1024, kT, false}, {1024, kT, false}, {452, kT, true}}},
    {"an empty final continuation",
     {{Opcode::Binary, false, 3}, {Opcode::Continuation, true, 0}},
     {{3, kB, false}, {0, kB, true}}},
    {"an empty final continuation of text",
     {{Opcode::Text, false, 2}, {Opcode::Continuation, true, 0}},
     {{2, kT, false}, {0, kT, true}}},
    {"fragments that do not end their message, around the buffer size",
     {{Opcode::Binary, false, 1025},
      {Opcode::Continuation, false, 1024},
      {Opcode::Continuation, true, 1}},
     {{1024, kB, false}, {1, kB, false}, {1024, kB, false}, {1, kB, true}}},
    {"a fragment of one byte that does not end its message",
     {{Opcode::Binary, false, 1},
      {Opcode::Continuation, false, 1},
      {Opcode::Continuation, true, 1}},
     {{1, kB, false}, {1, kB, false}, {1, kB, true}}},
    // Beast passes over an empty frame that does not end its message: nothing to deliver.
    {"an empty first fragment",
     {{Opcode::Binary, false, 0}, {Opcode::Continuation, true, 5}},
     {{5, kB, true}}},
    {"a ping between fragments",
     {{Opcode::Binary, false, 700}, {Opcode::Ping, true, 4}, {Opcode::Continuation, true, 700}},
     {{700, kB, false}, {700, kB, true}}},
};

// Text has to be valid UTF-8 or the receive fails, so it is made of letters, while binary may hold
// any byte. The opcode is the message's, not the frame's, because a continuation does not tell
// which kind it carries.
Bytes PayloadFor(Opcode messageOpcode, std::size_t size, std::size_t seed) {
  if (messageOpcode == Opcode::Text) return Letters(size, seed);
  return Pattern(size, static_cast<unsigned>(seed));
}

class WebSocketReceive : public BoundedTest {};
class WebSocketReceiveAtEveryCut : public LongBoundedTest {};

// A raw client writes every case's frames cut in two at every byte position, with a pause
// at the cut, while the server end receives into a 1024-byte buffer.
TEST_F(WebSocketReceiveAtEveryCut, FillsTheBufferFromOneFrameWhereverTheTransportCutsIt) {
  // One connection serves all cases and cuts, so a byte miscounted in one message would also upset
  // the messages after it.
  Opened<RawWebSocket> opened;

  // One case at one cut position. The case pointer refers to the table at namespace scope, which
  // outlives the test.
  struct Message {
    const FrameCase* c;
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> data;  // the data frames' payloads in order
    std::size_t cut;
  };
  std::vector<Message> messages;
  std::size_t seed = 0;
  for (const FrameCase& c : kFrameCases) {
    Message base{&c, {}, {}, 0};
    Opcode messageOpcode = c.frames.front().opcode;
    for (const SentFrame& f : c.frames) {
      // A ping's payload need not be text, so it gets binary data even inside a text message. The
      // seed grows with every frame, which makes swapped or repeated fragments show up in the data
      // comparison.
      auto payload =
          PayloadFor(f.opcode == Opcode::Ping ? Opcode::Binary : messageOpcode, f.size, ++seed);
      auto wire = EncodeFrame(f.opcode, f.fin, payload, true);
      base.wire.insert(base.wire.end(), wire.begin(), wire.end());
      // The ping goes on the wire but not into the expected data: a control frame must neither be
      // delivered nor disturb the message around it.
      if (f.opcode != Opcode::Ping)
        base.data.insert(base.data.end(), payload.begin(), payload.end());
    }
    // Both ends are included, where one part is empty and the frames go out in a single write. A
    // one-byte message is 7 bytes on the wire (2 of header, 4 of mask, 1 of payload) and so gives
    // 8 cuts; the whole table gives more than eleven thousand messages.
    for (std::size_t cut = 0; cut <= base.wire.size(); ++cut) {
      Message m = base;
      m.cut = cut;
      messages.push_back(std::move(m));
    }
  }

  // Writing runs beside the receives and does not wait for them, so the socket's buffers cannot
  // fill up for good. The thread uses locals by reference and is joined before they go.
  std::thread writer([&] {
    for (const Message& m : messages) {
      std::vector<std::uint8_t> first(m.wire.begin(),
                                      m.wire.begin() + static_cast<std::ptrdiff_t>(m.cut));
      std::vector<std::uint8_t> second(m.wire.begin() + static_cast<std::ptrdiff_t>(m.cut),
                                       m.wire.end());
      if (!first.empty()) {
        EXPECT_TRUE(opened.peer->SendRaw(first));
      }
      // Gives the receiving side a chance to read the first part alone. Without the pause the two
      // writes would often arrive as one and the cut would test nothing.
      std::this_thread::sleep_for(100us);
      if (!second.empty()) {
        EXPECT_TRUE(opened.peer->SendRaw(second));
      }
    }
  });

  // All receives in one coroutine on the pool, checked afterwards: no hand-off per receive.
  struct Got {
    int count;
    WebSocketMessageType type;
    bool end;
  };
  // The lambda captures nothing and takes pointers instead: a coroutine's parameters are kept in
  // its own frame, whereas captures stay in the lambda object. The shared pointer keeps the socket
  // alive while the coroutine runs.
  auto receiveAll = [](std::shared_ptr<WebSocket> s, const std::vector<Message>* all,
                       std::vector<Got>* got,
                       std::vector<std::vector<std::uint8_t>>* data) -> Task<void> {
    std::vector<std::uint8_t> buffer(1024);
    for (const Message& m : *all) {
      // Added even before the first receive, so that data[k] always belongs to messages[k].
      data->emplace_back();
      for (std::size_t i = 0; i < m.c->receives.size(); ++i) {
        WebSocketReceiveResult r = co_await s->ReceiveAsync(buffer);
        got->push_back({r.Count, r.MessageType, r.EndOfMessage});
        data->back().insert(data->back().end(), buffer.begin(), buffer.begin() + r.Count);
        // An unexpected close ends the run early rather than receiving from a finished connection;
        // the check of got.size() below then reports the shortage.
        if (r.MessageType == WebSocketMessageType::Close) co_return;
      }
    }
  };
  std::vector<Got> got;
  std::vector<std::vector<std::uint8_t>> data;
  Task<void> receiving = receiveAll(opened.socket, &messages, &got, &data);
  // The coroutine fills got and data on another thread, so they are read only after this wait.
  Await(receiving, 100s);
  writer.join();

  // Runs through got across all messages, since the receives were stored in one flat list, while i
  // starts again with each message.
  std::size_t at = 0;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const Message& m = messages[k];
    for (std::size_t i = 0; i < m.c->receives.size(); ++i, ++at) {
      const Expected& expected = m.c->receives[i];
      ASSERT_LT(at, got.size());
      ASSERT_EQ(got[at].count, expected.count)
          << m.c->name << ", cut at " << m.cut << ", receive " << i;
      ASSERT_EQ(got[at].type, expected.type)
          << m.c->name << ", cut at " << m.cut << ", receive " << i;
      ASSERT_EQ(got[at].end, expected.end)
          << m.c->name << ", cut at " << m.cut << ", receive " << i;
    }
    // Counts and flags could be right with the wrong bytes, so the joined payloads are compared as
    // well.
    ASSERT_EQ(data[k], m.data) << m.c->name << ", cut at " << m.cut;
  }
  EXPECT_EQ(opened.socket->State(), WebSocketState::Open);
}

TEST_F(WebSocketReceive, NeverJoinsFramesThatArriveTogether) {
  Opened<RawWebSocket> opened;

  // Twenty whole messages and one message of twenty fragments, each in one write.
  std::vector<std::uint8_t> wire;
  for (int i = 0; i < 20; ++i) {
    // A different pattern for each message, so that a delivery out of order is noticed.
    auto frame = EncodeFrame(Opcode::Binary, true, Pattern(100, static_cast<unsigned>(i)), true);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  for (int i = 0; i < 20; ++i) {
    // The first frame names the type and the rest are continuations; only the twentieth carries
    // the final flag.
    auto frame =
        EncodeFrame(i == 0 ? Opcode::Binary : Opcode::Continuation, i == 19, Pattern(50), true);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  // The single write holds 3240 bytes: 20 frames of 106 and 20 of 56. The receive's 1024-byte
  // buffer has room for ten of the 100-byte payloads, so joining them would be easy if frame ends
  // were ignored.
  ASSERT_TRUE(opened.peer->SendRaw(wire));
  for (int i = 0; i < 20; ++i) {
    Received r = Receive(*opened.socket);
    EXPECT_EQ(r.count, 100) << i;
    EXPECT_TRUE(r.end) << i;
    EXPECT_EQ(r.bytes, Pattern(100, static_cast<unsigned>(i))) << i;
  }
  for (int i = 0; i < 20; ++i) {
    Received r = Receive(*opened.socket);
    EXPECT_EQ(r.count, 50) << i;
    EXPECT_EQ(r.end, i == 19) << i;
  }
}

TEST_F(WebSocketReceive, AMessageOfTwentyMebibytesPasses) {
  Opened<BeastClient> opened;

  // Above the 16 MiB at which Beast's streams refuse a message by default, so the receive passes
  // only if that limit has been raised or removed.
  const std::size_t size = 20 * 1024 * 1024;
  auto message = Pattern(size);
  // The blocking write cannot finish until the other side drains the connection, so it needs a
  // thread beside the receive loop.
  std::thread writer([&] {
    opened.peer->Ws().binary(true);
    opened.peer->Ws().write(asio::buffer(message));
  });
  std::vector<std::uint8_t> received;
  received.reserve(size);
  for (;;) {
    Received r = Receive(*opened.socket, 256 * 1024);
    received.insert(received.end(), r.bytes.begin(), r.bytes.end());
    if (r.end) break;
  }
  writer.join();
  EXPECT_EQ(received.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two values of 20 MiB.
  EXPECT_TRUE(received == message);
}

TEST_F(WebSocketReceive, TextThatIsNotUtf8FailsTheReceive) {
  Opened<RawWebSocket> opened;

  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so the text is wrong although it begins
  // with good letters.
  ASSERT_TRUE(opened.peer->SendRaw(EncodeFrame(Opcode::Text, true, {'o', 'k', 0xFF, 0xFE}, true)));
  std::vector<std::uint8_t> buffer(1024);
  Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
  const Frame close = opened.peer->AwaitAnyFrame("the close");
  EXPECT_EQ(close.opcode, Opcode::Close);
  ASSERT_GE(close.payload.size(), 2u);
  // Close code 1007 is the protocol's status for payload data that does not fit the message type.
  EXPECT_EQ(close.CloseCode(), 1007);
  opened.peer->HangUp();  // the stream waits for the end of the connection before it reports
  EXPECT_THROW(Await(receiving), WebSocketException);
}

TEST_F(WebSocketReceive, AnEmptyBufferIsRefused) {
  Opened<RawWebSocket> opened;
  // With no room for a byte, a receive could not tell an empty message from a full buffer. The
  // refusal is an error of the call alone: the connection stays open, as the next line checks.
  EXPECT_THROW(Await(opened.socket->ReceiveAsync({})), WebSocketException);
  EXPECT_EQ(opened.socket->State(), WebSocketState::Open);
}

// ---- sends ----

class WebSocketSend : public BoundedTest {};

TEST_F(WebSocketSend, OneSendIsExactlyOneFrameWhateverItsLength) {
  Opened<RawWebSocket> opened;

  auto text = PayloadFor(Opcode::Text, 5000, 0);
  Send(*opened.socket, text, WebSocketMessageType::Text, true);
  // Leaves its message open, so the sends after it go out as continuations until one passes true
  // for the end. The type they pass does not appear on the wire.
  Send(*opened.socket, Pattern(100000), WebSocketMessageType::Binary, false);
  // An empty send in the middle of a message still produces a frame with no payload; it is not
  // dropped or merged with the next one.
  Send(*opened.socket, {}, WebSocketMessageType::Binary, false);
  Send(*opened.socket, Pattern(3), WebSocketMessageType::Binary, true);
  Send(*opened.socket, {}, WebSocketMessageType::Text, true);

  struct Want {
    Opcode opcode;
    bool fin;
    std::size_t size;
  };
  // In the order of the sends: a whole text, then a binary message of 100000, 0 and 3 bytes whose
  // last frame is final, then an empty text. That the last one is Text and not Continuation shows
  // that the third binary send closed its message.
  const Want wants[] = {{Opcode::Text, true, 5000},
                        {Opcode::Binary, false, 100000},
                        {Opcode::Continuation, false, 0},
                        {Opcode::Continuation, true, 3},
                        {Opcode::Text, true, 0}};
  for (const Want& want : wants) {
    const Frame frame = opened.peer->AwaitAnyFrame();
    EXPECT_EQ(frame.opcode, want.opcode) << want.size;
    EXPECT_EQ(frame.fin, want.fin) << want.size;
    EXPECT_EQ(frame.payload.size(), want.size);
    // The protocol has only the client mask its frames, and this is the server's end.
    EXPECT_FALSE(frame.masked);
  }
}

// Fills the socket buffers of a peer that does not read, so that a send stays in flight.
constexpr std::size_t kStuckSendSize = 48 * 1024 * 1024;

TEST_F(WebSocketSend, ASecondSendWhileOneIsInFlightIsRefusedAndACloseWaitsForTheFirst) {
  Opened<RawWebSocket> opened;

  auto big = Pattern(kStuckSendSize);
  // The buffer must stay untouched until this task is awaited below, because the send is still
  // taking bytes from it.
  Task<void> first = opened.socket->SendAsync(big, WebSocketMessageType::Binary, true);
  auto small = Pattern(10);
  Task<void> second = opened.socket->SendAsync(small, WebSocketMessageType::Binary, true);
  // Awaited before the peer has read anything, so the first send is certain to be still in flight
  // when the second is refused.
  EXPECT_THROW(Await(second), WebSocketException);
  // Unlike the second send, the close is accepted now and held back until the data frame is out.
  Task<void> close = opened.socket->CloseAsync(1000, "Connection Closed");

  // The peer sees the whole data frame, then the close frame: never the two interleaved.
  const Frame data = opened.peer->AwaitAnyFrame("the data frame");
  EXPECT_EQ(data.opcode, Opcode::Binary);
  EXPECT_EQ(data.payload.size(), kStuckSendSize);
  EXPECT_TRUE(data.payload == ToText(big));
  Await(first);
  const Frame closing = opened.peer->AwaitAnyFrame("the close");
  ASSERT_EQ(closing.opcode, Opcode::Close);
  ASSERT_GE(closing.payload.size(), 2u);
  EXPECT_EQ(closing.CloseCode(), 1000);
  // The first two bytes of a close payload are the status; the description follows them.
  EXPECT_EQ(closing.payload.substr(2), "Connection Closed");
  opened.peer->SendClose(1000);
  opened.peer->HangUp();  // the stream ends the handshake when the TCP connection ends
  Await(close);
  EXPECT_EQ(opened.socket->State(), WebSocketState::Closed);
}

TEST_F(WebSocketSend, SendsAreRefusedOnceACloseHasBegun) {
  Opened<RawWebSocket> opened;
  // The peer has not answered yet, so the refusal below depends on our close having started, not
  // on the handshake being over.
  Task<void> close = opened.socket->CloseAsync(1000, "");
  auto bytes = Pattern(4);
  EXPECT_THROW(Await(opened.socket->SendAsync(bytes, WebSocketMessageType::Binary, true)),
               WebSocketException);
  EXPECT_EQ(opened.peer->AwaitAnyFrame("the close").opcode, Opcode::Close);
  opened.peer->SendClose(1000);
  opened.peer->HangUp();  // the stream ends the handshake when the TCP connection ends
  Await(close);
}

// ---- closing ----

class WebSocketClose : public BoundedTest {};

TEST_F(WebSocketClose, ThePeersCloseIsAReceiveResultAndOurCloseAnswersIt) {
  Opened<BeastClient> opened;

  std::vector<std::uint8_t> buffer(1024);
  Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
  // Beast's close returns only when the answer has arrived, which here happens after several more
  // steps on this thread.
  std::thread closer([&] {
    opened.peer->Ws().close(websocket::close_reason(websocket::close_code(1001), "bye"));
  });
  WebSocketReceiveResult result = Await(receiving);
  EXPECT_EQ(result.MessageType, WebSocketMessageType::Close);
  EXPECT_EQ(result.Count, 0);
  EXPECT_TRUE(result.EndOfMessage);
  EXPECT_EQ(result.CloseStatus, 1001);
  EXPECT_EQ(result.CloseStatusDescription, "bye");
  // The peer has closed its side and our answer is still owed. Sending is already refused in this
  // state, although the TCP connection is up.
  EXPECT_EQ(opened.socket->State(), WebSocketState::CloseReceived);
  auto bytes = Pattern(3);
  EXPECT_THROW(Await(opened.socket->SendAsync(bytes, WebSocketMessageType::Binary, true)),
               WebSocketException);
  // The answer to the peer's close carries our status and description, not an echo.
  Await(opened.socket->CloseAsync(1000, "Connection Closed"));
  // Joining before CloseAsync would wait for an answer that nobody has asked for yet. The reason
  // is read after the join, once the other thread has let go of the stream.
  closer.join();
  EXPECT_EQ(opened.peer->Ws().reason().code, 1000);
  EXPECT_EQ(std::string(opened.peer->Ws().reason().reason.c_str()), "Connection Closed");
  EXPECT_EQ(opened.socket->State(), WebSocketState::Closed);
  EXPECT_THROW(Await(opened.socket->ReceiveAsync(buffer)), WebSocketException);
  Await(opened.socket->CloseAsync(1000, "again"));  // nothing left to do
}

TEST_F(WebSocketClose, TheClientEndAnswersAServersCloseMaskedWithItsOwnStatus) {
  RawServer server;
  ClientWebSocket socket;
  // The test plays the server by hand, so the connect can finish only after the request has been
  // read and answered; the task is kept and awaited after that.
  Task<void> connecting = socket.ConnectAsync(server.Address());
  std::string request;
  auto peer = server.Accept(request);
  // The answer has to be computed from the request, since the client checks it against the key it
  // sent.
  ASSERT_TRUE(peer->SendRaw(AcceptingAnswer(request)));
  Await(connecting);
  std::vector<std::uint8_t> buffer(1024);
  Task<WebSocketReceiveResult> receiving = socket.ReceiveAsync(buffer);
  peer->SendClose(1000, "Connection Closed");
  WebSocketReceiveResult result = Await(receiving);
  EXPECT_EQ(result.MessageType, WebSocketMessageType::Close);
  EXPECT_EQ(result.CloseStatusDescription, "Connection Closed");
  Task<void> closing = socket.CloseAsync(1000, "");
  const Frame answer = peer->AwaitAnyFrame("the answering close");
  EXPECT_EQ(answer.opcode, Opcode::Close);
  EXPECT_TRUE(answer.masked);
  // The payload is the two bytes of status 1000 and nothing more, so the server's description has
  // not been echoed back.
  EXPECT_EQ(answer.payload, ClosePayload<std::string>(1000));
  peer->HangUp();
  Await(closing);
  EXPECT_EQ(socket.State(), WebSocketState::Closed);
}

TEST_F(WebSocketClose, WithoutOurCloseThePeersCloseIsAnsweredInTheEnd) {
  // Set before the connection is opened, so that the wait for our own close lasts 300 ms and not
  // the usual limit.
  HandshakeTimeout shortened(300ms);
  Opened<RawWebSocket> opened;
  std::vector<std::uint8_t> buffer(1024);
  Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
  opened.peer->SendClose(1001, "bye");
  EXPECT_EQ(Await(receiving).MessageType, WebSocketMessageType::Close);
  // The stream's own echo, after the limit.
  const Frame answer = opened.peer->AwaitAnyFrame("the answering close");
  EXPECT_EQ(answer.opcode, Opcode::Close);
  // The answer repeats the peer's status 1001 but leaves out its "bye". Compare the test where our
  // own close supplies the status.
  EXPECT_EQ(answer.payload, ClosePayload<std::string>(1001));
  opened.peer->HangUp();
}

TEST_F(WebSocketClose, DisposeReleasesAHeldAnswer) {
  Opened<RawWebSocket> opened;
  std::vector<std::uint8_t> buffer(1024);
  Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
  opened.peer->SendClose(1000);
  EXPECT_EQ(Await(receiving).MessageType, WebSocketMessageType::Close);
  opened.socket->Dispose();
  // Empty means that the connection ended without a single further byte, so the answer held back
  // for our close is dropped and not sent on the way out.
  EXPECT_EQ(opened.peer->ReadToEnd(), "");
  // Aborted and not Closed, because the closing handshake was left half done.
  EXPECT_EQ(opened.socket->State(), WebSocketState::Aborted);
}

TEST_F(WebSocketClose, OurCloseGivesAPendingReceiveTheClose) {
  Opened<BeastClient> opened;

  std::vector<std::uint8_t> buffer(1024);
  // The receive is pending before the close starts, so both tasks depend on the peer's one answer:
  // it completes the close and is also handed to the receive.
  Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
  Task<void> closing = opened.socket->CloseAsync(1000, "Connection Closed");
  beast::flat_buffer sink;
  beast::error_code ec;
  // Beast's synchronous client handles control frames only inside a read, so without this call our
  // close would get no answer.
  opened.peer->Ws().read(sink, ec);  // Beast answers our close here
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(opened.peer->Ws().reason().code, 1000);
  EXPECT_EQ(std::string(opened.peer->Ws().reason().reason.c_str()), "Connection Closed");
  Await(closing);
  WebSocketReceiveResult result = Await(receiving);
  EXPECT_EQ(result.MessageType, WebSocketMessageType::Close);
  EXPECT_EQ(result.CloseStatus, 1000);
  EXPECT_EQ(opened.socket->State(), WebSocketState::Closed);
  Await(opened.socket->CloseAsync(1000, "again"));  // nothing left to do
}

TEST_F(WebSocketClose, AClosingHandshakeWithASilentPeerEnds) {
  HandshakeTimeout shortened(500ms);
  Opened<RawWebSocket> opened;
  Task<void> closing = opened.socket->CloseAsync(1000, "");
  // The peer stays connected and says nothing, so neither an answer nor the end of the connection
  // can finish the close; only the 500 ms limit can.
  EXPECT_EQ(opened.peer->AwaitAnyFrame("the close").opcode, Opcode::Close);  // and never an answer
  EXPECT_THROW(Await(closing), WebSocketException);
  EXPECT_EQ(opened.socket->State(), WebSocketState::Aborted);
}

TEST_F(WebSocketClose, InvalidStatusesAndLongDescriptionsAreRefused) {
  Opened<RawWebSocket> opened;
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string description;
  };
  // A control frame holds at most 125 bytes of payload and the status takes two, which leaves 123
  // for the description; 124 is one too many. Codes 1005 and 1006 stand for conditions noted
  // locally and may not be sent in a close frame.
  const Case cases[] = {{"below the range", 999, ""},
                        {"abnormal closure is never sent", 1006, ""},
                        {"no status with a description", 1005, "x"},
                        {"reserved", 1016, ""},
                        {"description of 124 bytes", 1000, std::string(124, 'a')}};
  for (const Case& c : cases) {
    EXPECT_THROW(Await(opened.socket->CloseAsync(c.status, c.description)), WebSocketException)
        << c.name;
  }
  // The arguments are refused before the close begins, so five failed attempts leave the
  // connection usable.
  EXPECT_EQ(opened.socket->State(), WebSocketState::Open);
}

// ---- dispose ----

class WebSocketDispose : public BoundedTest {};

TEST_F(WebSocketDispose, FailsAPendingReceiveAndEveryLaterOperation) {
  Opened<RawWebSocket> opened;

  std::vector<std::uint8_t> buffer(1024);
  Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
  // Dispose may come from a thread other than the one that started the receive. The join makes
  // sure that it has returned before the second call, which has to change nothing.
  std::thread other([&] { opened.socket->Dispose(); });
  other.join();
  opened.socket->Dispose();
  EXPECT_EQ(opened.socket->State(), WebSocketState::Aborted);
  EXPECT_THROW(Await(receiving), WebSocketException);
  // Sending, receiving and closing each have to fail with the same exception type, so a caller
  // needs a single handler after a dispose.
  auto bytes = Pattern(3);
  EXPECT_THROW(Await(opened.socket->SendAsync(bytes, WebSocketMessageType::Binary, true)),
               WebSocketException);
  EXPECT_THROW(Await(opened.socket->ReceiveAsync(buffer)), WebSocketException);
  EXPECT_THROW(Await(opened.socket->CloseAsync(1000, "")), WebSocketException);
  EXPECT_EQ(opened.peer->ReadToEnd(), "");  // the connection is gone, without a close frame
}

TEST_F(WebSocketDispose, AfterAClosedHandshakeTheStateStaysClosed) {
  Opened<BeastClient> opened;
  std::thread closer([&] { opened.peer->Ws().close(websocket::close_code::normal); });
  Received r = Receive(*opened.socket);
  EXPECT_EQ(r.type, WebSocketMessageType::Close);
  Await(opened.socket->CloseAsync(1000, ""));
  closer.join();
  opened.socket->Dispose();
  // The handshake was complete before Dispose, so the state must not fall back to Aborted as it
  // does when an open connection is disposed.
  EXPECT_EQ(opened.socket->State(), WebSocketState::Closed);
}

// ---- keep-alive ----

class WebSocketKeepAlive : public BoundedTest {};

// A peer that is alive but slow to read or to answer is never dropped for its silence.
TEST_F(WebSocketKeepAlive, AnIdlePeerIsPingedEveryIntervalAndKept) {
  const struct {
    const char* name;
    bool answersPings;
  } cases[] = {{"silent", false}, {"answering", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A keep-alive interval of one second instead of the default 30, so three pings take about
    // three seconds.
    Opened<RawWebSocket> opened(1s);
    std::vector<std::uint8_t> buffer(1024);
    Task<WebSocketReceiveResult> receiving = opened.socket->ReceiveAsync(buffer);
    // Three rounds, because in the silent case the second and third pings prove that an unanswered
    // one did not end the connection.
    for (int i = 0; i < 3; ++i) {
      const Frame ping = opened.peer->AwaitAnyFrame("a ping");
      ASSERT_EQ(ping.opcode, Opcode::Ping);
      // A pong has to carry the payload of the ping it answers.
      if (c.answersPings) opened.peer->SendFrame(Opcode::Pong, true, ping.payload);
    }
    // The pings and pongs passed while this receive was pending, yet none of them completed it.
    // The five bytes sent next do, which shows that the connection still works.
    EXPECT_FALSE(receiving.IsCompleted());
    EXPECT_EQ(opened.socket->State(), WebSocketState::Open);
    ASSERT_TRUE(opened.peer->SendRaw(EncodeFrame(Opcode::Binary, true, Pattern(5), true)));
    EXPECT_EQ(Await(receiving).Count, 5);
  }
}

// ---- the client end ----

class ClientWebSocketTest : public BoundedTest {};

TEST_F(ClientWebSocketTest, ConnectsExchangesAndCloses) {
  // The handler's steps mirror the client's below: one message in, its echo out, then a close that
  // blocks until the client answers.
  BeastServer server([&](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    // Sends the echo with the type of the message received; a stream keeps its own setting
    // otherwise.
    ws.text(ws.got_text());
    ws.write(buffer.data());  // echo
    ws.close(websocket::close_reason(websocket::close_code::normal, "Connection Closed"));
    beast::error_code ec;
    while (!ec) ws.read(buffer, ec);
  });
  ClientWebSocket socket;
  EXPECT_EQ(socket.State(), WebSocketState::None);
  Await(socket.ConnectAsync(WsAddress(server.Port(), "/path?q=1")));
  EXPECT_EQ(socket.State(), WebSocketState::Open);
  auto text = ToBytes("hello");
  Send(socket, text, WebSocketMessageType::Text, true);
  Received echo = Receive(socket);
  EXPECT_EQ(echo.type, WebSocketMessageType::Text);
  EXPECT_EQ(echo.bytes, text);
  EXPECT_TRUE(echo.end);
  Received close = Receive(socket);
  EXPECT_EQ(close.type, WebSocketMessageType::Close);
  EXPECT_EQ(close.result.CloseStatusDescription, "Connection Closed");
  // Answers the server's close. Without it the handler would stay in its close call for longer and
  // Join would have to wait for it.
  Await(socket.CloseAsync(1000, ""));
  EXPECT_EQ(socket.State(), WebSocketState::Closed);
  EXPECT_EQ(server.Join(), "");
}

TEST_F(ClientWebSocketTest, SendsItsFramesMaskedAndWhole) {
  // A raw server: the handshake by hand, then the frames as they come.
  RawServer server;
  ClientWebSocket socket;
  Task<void> connecting = socket.ConnectAsync(server.Address("/a/b?c=d"));
  std::string request;
  auto peer = server.Accept(request);
  EXPECT_NE(request.find("GET /a/b?c=d HTTP/1.1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"),
            std::string::npos)
      << request;
  ASSERT_NE(KeyOf(request), "") << request;
  // The answer and a first frame in one write: the frame must not be lost with the head.
  std::string wire = AcceptingAnswer(request) +
                     EncodeFrame<std::string>(Opcode::Binary, false, Pattern(1500), false) +
                     EncodeFrame<std::string>(Opcode::Continuation, true, Pattern(10), false);
  ASSERT_TRUE(peer->SendRaw(wire));
  Await(connecting);
  Received a = Receive(socket);
  Received b = Receive(socket);
  Received c = Receive(socket);
  EXPECT_EQ(a.count, 1024);
  // The first fragment of 1500 bytes fills the buffer with 1024 and leaves 476. It is not final,
  // so the end comes with the 10 bytes of the second fragment.
  EXPECT_EQ(b.count, 476);
  EXPECT_FALSE(b.end);
  EXPECT_EQ(c.count, 10);
  EXPECT_TRUE(c.end);

  auto text = PayloadFor(Opcode::Text, 5000, 3);
  Send(socket, text, WebSocketMessageType::Text, true);
  const Frame frame = peer->AwaitAnyFrame();
  EXPECT_TRUE(frame.masked);
  EXPECT_TRUE(frame.fin);
  EXPECT_EQ(frame.opcode, Opcode::Text);
  EXPECT_EQ(frame.payload, ToText(text));
}

TEST_F(ClientWebSocketTest, ARefusedConnectionFailsWithItsCause) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. Closing the acceptor then leaves a port where nobody
  // listens, so the connect is refused at once rather than timing out.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  ClientWebSocket socket;
  std::string address = "ws://127.0.0.1:" + std::to_string(port) + "/";
  try {
    Await(socket.ConnectAsync(Uri::Parse(address)));
    ADD_FAILURE() << "connected";
  } catch (const WebSocketException& e) {
    // The message names the whole address and then the system's own text for the error, which is
    // what a user sees in a log.
    EXPECT_EQ(std::string(e.what()), "connect to " + address + ": Connection refused");
  }
  EXPECT_NE(socket.State(), WebSocketState::Open);
  auto bytes = ToBytes("x");
  EXPECT_THROW(Await(socket.SendAsync(bytes, WebSocketMessageType::Text, true)),
               WebSocketException);
}

TEST_F(ClientWebSocketTest, OnlyWsAndWssAddressesAndOnlyOnce) {
  ClientWebSocket socket;
  Task<void> http = socket.ConnectAsync(Uri::Parse("http://127.0.0.1:1/"));
  // Checked without waiting: a wrong scheme is found before any network work, so the task comes
  // back already failed.
  EXPECT_TRUE(http.IsFaulted());
  EXPECT_THROW(http.Get(), WebSocketException);
  // The refused address does not use up the socket's single connect, as the successful one below
  // shows.
  EXPECT_EQ(socket.State(), WebSocketState::None);

  BeastServer server([](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Holds the connection open by waiting for a message that never comes; the read ends with an
    // error once the client goes away.
    ws.read(buffer, ec);
  });
  Uri uri = server.Address();
  Await(socket.ConnectAsync(uri));
  // The socket is already connected. The second attempt must fail without harming the first
  // connection, which is still open afterwards.
  Task<void> again = socket.ConnectAsync(uri);
  EXPECT_THROW(Await(again), WebSocketException);
  EXPECT_EQ(socket.State(), WebSocketState::Open);
  // Ends the handler's read. The server is a later local and so is destroyed before the socket,
  // whose own destruction would come too late for that.
  socket.Dispose();
}

TEST_F(ClientWebSocketTest, ToStringNamesTheType) {
  ClientWebSocket client;
  EXPECT_EQ(client.ToString(), "ClientWebSocket");
  // Called through the base class as well, so the name has to come from an override and not from
  // the static type.
  EXPECT_EQ(static_cast<WebSocket&>(client).ToString(), "ClientWebSocket");
}

TEST_F(ClientWebSocketTest, AnUnansweredHandshakeEndsByTimeOrByDispose) {
  RawServer server;
  std::string request;
  {
    // Inside a block, so the limit is restored before the second half, where the short one could
    // end the connect ahead of Dispose.
    HandshakeTimeout shortened(300ms);
    ClientWebSocket socket;
    Task<void> connecting = socket.ConnectAsync(server.Address());
    // Kept in a variable so that the accepted connection stays up: the connect has to end by the
    // time limit and not by a hang-up.
    auto silent = server.Accept(request);
    EXPECT_THROW(Await(connecting), WebSocketException);
    // Running out of time leaves the socket Closed, while the dispose at the end of this test
    // leaves it Aborted.
    EXPECT_EQ(socket.State(), WebSocketState::Closed);
  }
  ClientWebSocket socket;
  Task<void> connecting = socket.ConnectAsync(server.Address());
  // Returns with the request in hand, so the client is past the TCP connect and waiting for its
  // answer when Dispose is called.
  auto silent = server.Accept(request);
  EXPECT_FALSE(connecting.IsCompleted());
  socket.Dispose();
  EXPECT_THROW(Await(connecting), WebSocketException);
  EXPECT_EQ(socket.State(), WebSocketState::Aborted);
}

// ---- wss ----

// A test certificate authority and a server certificate for "localhost" that it signed, made
// with the openssl program in a temporary folder; a second authority that signed nothing.
class TestCertificates {
 public:
  // Each command needs files from earlier ones: the authorities first, then the server's key and
  // request, and last the certificate that "ca" signs for it.
  TestCertificates() {
    auto run = [](const std::string& command) {
      // The program's output is discarded, so the exception carries the command line to show which
      // step failed.
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
      }
    };
    // An elliptic-curve key is quick to make, and -nodes leaves it unencrypted, so nothing asks
    // for a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* ca : {"ca", "other-ca"}) {
      run("openssl req -x509" + key + " -keyout " + Path(std::string(ca) + ".key") + " -out " +
          Path(std::string(ca) + ".pem") + " -days 2 -subj /CN=" + ca +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    }
    std::ofstream(Path("ext.cnf")) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
    run("openssl req" + key + " -keyout " + Path("server.key") + " -out " + Path("server.csr") +
        " -subj /CN=localhost");
    run("openssl x509 -req -in " + Path("server.csr") + " -CA " + Path("ca.pem") + " -CAkey " +
        Path("ca.key") + " -CAcreateserial -out " + Path("server.pem") + " -days 2 -extfile " +
        Path("ext.cnf"));
  }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

 private:
  TemporaryFolder folder_{"tls"};
};

// A TLS WebSocket server that echoes one message, then closes.
class TlsEchoServer {
 public:
  // The acceptor listens from here on, so a client may connect before the thread reaches its
  // accept. The thread is started last because it uses all the other members.
  explicit TlsEchoServer(const TestCertificates& certificates)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain_file(certificates.Path("server.pem"));
    context_.use_private_key_file(certificates.Path("server.key"), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      try {
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(acceptor_.accept(), context_);
        // The layers open from the inside out: TCP by the accept, TLS here, then the WebSocket
        // handshake over it.
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buffer;
        ws.read(buffer);
        ws.text(true);
        ws.write(buffer.data());
        ws.close(websocket::close_code::normal);
      } catch (const std::exception&) {
        // The client refused the certificate.
      }
    });
  }
  // The thread blocks in accept until a client connects, so each server object needs one
  // connection attempt, or this join does not return.
  ~TlsEchoServer() { thread_.join(); }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class SecureClientWebSocket : public BoundedTest {
 protected:
  // OpenSSL reads the trust store named here whenever a connection's TLS context is made.
  static void Trust(const std::string& caFile) { setenv("SSL_CERT_FILE", caFile.c_str(), 1); }
  // Made anew for each test, since the framework creates one fixture object per test. The trust
  // setting is an environment variable of the whole process and outlasts the test, so each test
  // sets it before it connects.
  TestCertificates certificates_;
};

TEST_F(SecureClientWebSocket, ConnectsToAServerWhoseAuthorityItTrusts) {
  Trust(certificates_.Path("ca.pem"));
  TlsEchoServer server(certificates_);
  ClientWebSocket socket;
  // Uses the name localhost and not the address, because the host in the address is compared with
  // the name in the certificate.
  Await(socket.ConnectAsync(Uri::Parse("wss://localhost:" + std::to_string(server.Port()) + "/")));
  auto text = ToBytes("secret");
  Send(socket, text, WebSocketMessageType::Text, true);
  EXPECT_EQ(Receive(socket).bytes, text);
  EXPECT_EQ(Receive(socket).type, WebSocketMessageType::Close);
  Await(socket.CloseAsync(1000, ""));
}

TEST_F(SecureClientWebSocket, RefusesAnUntrustedAuthorityAndAWrongName) {
  struct Case {
    const char* name;
    const char* caFile;
    const char* host;
  };
  // Each case breaks one check and keeps the other right: first the name fits but the authority is
  // a stranger, then the authority is trusted but the certificate does not cover the address.
  const Case cases[] = {{"an authority it does not trust", "other-ca.pem", "localhost"},
                        {"a certificate for another name", "ca.pem", "127.0.0.1"}};
  for (const Case& c : cases) {
    Trust(certificates_.Path(c.caFile));
    // A new server for each case, because one serves a single connection and its thread ends when
    // the handshake fails.
    TlsEchoServer server(certificates_);
    ClientWebSocket socket;
    try {
      Await(socket.ConnectAsync(
          Uri::Parse("wss://" + std::string(c.host) + ":" + std::to_string(server.Port()) + "/")));
      ADD_FAILURE() << c.name << ": connected";
    } catch (const WebSocketException& e) {
      // OpenSSL reports both failures with this text, so the test looks for it inside the message
      // and does not compare the whole.
      EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_NE(socket.State(), WebSocketState::Open) << c.name;
  }
}

// ---- the frame tracker alone ----

TEST(FrameTracker, ReadsHeadersOfEveryLengthFormAndSkipsControlFrames) {
  detail::FrameTracker tracker;
  std::vector<std::uint8_t> wire;
  auto add = [&](std::vector<std::uint8_t> frame) {
    wire.insert(wire.end(), frame.begin(), frame.end());
  };
  // The sizes pick the three forms of a frame's length: 125 is the largest that fits the first
  // byte's seven bits, 126 the smallest that needs the 16-bit field, and 70000 needs the 64-bit
  // one. Masked and unmasked frames are mixed because a mask adds four bytes to the header.
  add(EncodeFrame(Opcode::Binary, false, Pattern(125), true));
  add(EncodeFrame(Opcode::Ping, true, Pattern(3), true));
  add(EncodeFrame(Opcode::Continuation, false, Pattern(70000), false));
  add(EncodeFrame(Opcode::Continuation, true, Pattern(126), true));
  // One byte per call, so every header is split at every possible place and the tracker has to
  // keep its position between calls.
  for (std::uint8_t byte : wire) tracker.OnBytesRead(&byte, 1);
  // The result tells whether the delivered bytes reach the end of the current data frame: 100 of
  // 125 do not, 25 more do. The ping's 3 bytes are never counted, or the 69999 and 1 after it
  // would miss the end of the 70000.
  EXPECT_FALSE(tracker.OnPayloadDelivered(100));
  EXPECT_TRUE(tracker.OnPayloadDelivered(25));
  EXPECT_FALSE(tracker.OnPayloadDelivered(69999));
  EXPECT_TRUE(tracker.OnPayloadDelivered(1));
  EXPECT_FALSE(tracker.OnPayloadDelivered(125));
  EXPECT_TRUE(tracker.OnPayloadDelivered(1));
}

TEST(FrameTracker, SkipsAnHttpHeadBeforeTheFirstFrame) {
  detail::FrameTracker tracker;
  tracker.ExpectHttpHead();
  // The doubled \r is deliberate input for the search for the blank line. After the mismatch the
  // second \r has to count as a new beginning of \r\n\r\n; a search that started over from nothing
  // would miss the end of the head and swallow the frame.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nA: b\r\r\n\r\n";
  auto frame = EncodeFrame(Opcode::Text, true, ToBytes("abc"), false);
  std::vector<std::uint8_t> wire(head.begin(), head.end());
  wire.insert(wire.end(), frame.begin(), frame.end());
  // Head and frame arrive in one call, so the tracker has to switch from one to the other in the
  // middle of the data. The 3-byte payload then ends after 2 and 1.
  tracker.OnBytesRead(wire.data(), wire.size());
  EXPECT_FALSE(tracker.OnPayloadDelivered(2));
  EXPECT_TRUE(tracker.OnPayloadDelivered(1));
}

}  // namespace
}  // namespace ft
