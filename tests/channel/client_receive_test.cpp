// The client's receive loop: one record per receive (or per message when gathering), the
// record's members, lenient text decoding per record, and the answer to a server's close.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/TarvoClient.h"
#include "tests/channel/test_support_client.h"

namespace ft {
namespace {

using namespace test;
using Kind = ClientEvent::Kind;

struct SentFrame {
  Opcode opcode;
  bool fin;
  Bytes payload;
};

// What one record should carry: text for a Text record, bytes for a Binary one.
struct Expected {
  BackMessageType type;
  // Optional, so that an empty message stays distinct from a member that is not set: an empty Text
  // record expects "" here and no bytes at all.
  std::optional<std::string> text;
  std::optional<Bytes> bytes;
  bool endOfMessage;
};

Expected TextRecord(std::string text, bool end) {
  return {BackMessageType::Text, std::move(text), std::nullopt, end};
}

Expected BinaryRecord(Bytes bytes, bool end) {
  return {BackMessageType::Binary, std::nullopt, std::move(bytes), end};
}

// The range must lie within `bytes`: from + count may not exceed its size.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The UTF-8 form of U+FFFD, which lenient decoding puts in place of bytes that form no character.
const std::string kReplacement = "\xEF\xBF\xBD";

// One input with two expectations, so that both gathering modes are tested on the same frames.
struct Case {
  const char* name;
  int bufferSize;
  std::vector<SentFrame> frames;
  std::vector<Expected> perReceive;  // GatherFrames off
  std::vector<Expected> perMessage;  // GatherFrames on
};

// A receive ends when the buffer is full or the frame ends, whichever comes first. With a buffer
// of 1024, one frame of 2500 bytes gives 1024, 1024 and 452; frames of 1000 and 1500 bytes give
// 1000, 1024 and 476, because the first receive does not reach into the second frame. Just the
// last receive of a message has the end flag set.
std::vector<Case> Cases() {
  const Bytes big = Pattern(2500);
  // 1025 bytes in all, one more than the buffer: the first receive ends in 0xC3 and the second
  // holds 0xA9 alone. Decoded separately, each half becomes a replacement character; decoded after
  // gathering, the character is whole.
  const std::string cut = std::string(1023, 'a') + "\xC3\xA9";  // "é" split by the buffer
  // The decoder must keep the three mark bytes in the text, not strip them as an encoding
  // signature.
  const std::string bom = "\xEF\xBB\xBFhi";
  return {
      {"empty text",
       1024,
       {{Opcode::Text, true, {}}},
       {TextRecord("", true)},
       {TextRecord("", true)}},
      {"empty binary",
       1024,
       {{Opcode::Binary, true, {}}},
       {BinaryRecord({}, true)},
       {BinaryRecord({}, true)}},
      {"2500 bytes in one frame",
       1024,
       {{Opcode::Binary, true, big}},
       {BinaryRecord(Slice(big, 0, 1024), false), BinaryRecord(Slice(big, 1024, 1024), false),
        BinaryRecord(Slice(big, 2048, 452), true)},
       {BinaryRecord(big, true)}},
      {"2500 bytes in two frames",
       1024,
       {{Opcode::Binary, false, Slice(big, 0, 1000)},
        {Opcode::Continuation, true, Slice(big, 1000, 1500)}},
       {BinaryRecord(Slice(big, 0, 1000), false), BinaryRecord(Slice(big, 1000, 1024), false),
        BinaryRecord(Slice(big, 2024, 476), true)},
       {BinaryRecord(big, true)}},
      {"a character cut between two receives",
       1024,
       {{Opcode::Text, true, ToBytes(cut)}},
       {TextRecord(std::string(1023, 'a') + kReplacement, false), TextRecord(kReplacement, true)},
       {TextRecord(cut, true)}},
      {"a text that ends in an empty continuation",
       1024,
       {{Opcode::Text, false, ToBytes("ab")}, {Opcode::Continuation, true, {}}},
       {TextRecord("ab", false), TextRecord("", true)},
       {TextRecord("ab", true)}},
      {"a leading byte-order mark stays",
       1024,
       {{Opcode::Text, true, ToBytes(bom)}},
       {TextRecord(bom, true)},
       {TextRecord(bom, true)}},
      {"a small buffer",
       16,
       {{Opcode::Binary, true, Slice(big, 0, 40)}},
       {BinaryRecord(Slice(big, 0, 16), false), BinaryRecord(Slice(big, 16, 16), false),
        BinaryRecord(Slice(big, 32, 8), true)},
       {BinaryRecord(Slice(big, 0, 40), true)}},
      {"two messages",
       1024,
       {{Opcode::Text, true, ToBytes("first")}, {Opcode::Binary, true, ToBytes("second")}},
       {TextRecord("first", true), BinaryRecord(ToBytes("second"), true)},
       {TextRecord("first", true), BinaryRecord(ToBytes("second"), true)}},
  };
}

// Sends the frames to a client without automatic reconnection, then closes the
// connection the way a server does, and returns what the client's handlers saw.
std::vector<ClientEvent> ReceiveFrames(const Case& c, bool gatherFrames) {
  ConnectedClient opened(gatherFrames,
                         [&](TarvoClient& started) { started.SetReceiveBufferSize(c.bufferSize); });
  // The close goes out last, so the client takes in the case's frames before it sees the
  // connection end.
  for (const SentFrame& frame : c.frames)
    opened.connection->SendFrame(frame.opcode, frame.fin, ToText(frame.payload));
  opened.connection->SendClose(1000, "Connection Closed");
  // This is the first frame read from the client, so the check also shows that it sent nothing
  // before its close.
  const Frame answer = ReadClientFrame(*opened.connection);
  EXPECT_EQ(answer.opcode, Opcode::Close);
  opened.connection->HangUp();
  // The records are read after the loop has ended, when no further receive can add one.
  AwaitEnd(opened.loop, "the connection loop");
  EXPECT_FALSE(opened.loop.IsFaulted());
  return opened.recorder.Of(Kind::MessageReceived);
}

void ExpectRecords(const std::vector<ClientEvent>& records, const std::vector<Expected>& expected,
                   const std::string& name) {
  // Must stop here on a mismatch: the loop below indexes `records` by the expected count.
  ASSERT_EQ(records.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(name + ", record " + std::to_string(i));
    const TarvoClientEventArgs& record = *records[i].record;
    EXPECT_EQ(record.MessageType(), expected[i].type);
    EXPECT_EQ(record.CurrentWebSocket(), records[i].socket);
    EXPECT_EQ(record.EndOfMessage(), expected[i].endOfMessage);
    EXPECT_FALSE(record.Exception());
    // Compares the optionals themselves, so a Binary record with an empty text in place of none
    // fails.
    EXPECT_EQ(record.TextMessage(), expected[i].text);
    if (expected[i].bytes) {
      ASSERT_TRUE(record.BinaryMessage()) << "a Binary record needs bytes, empty ones included";
      EXPECT_EQ(*record.BinaryMessage(), *expected[i].bytes);
    } else {
      EXPECT_FALSE(record.BinaryMessage());
    }
  }
}

TEST(ClientReceive, ReportsEveryReceiveOnItsOwnWithoutGathering) {
  for (const Case& c : Cases()) ExpectRecords(ReceiveFrames(c, false), c.perReceive, c.name);
}

TEST(ClientReceive, ReportsWholeMessagesWhenGathering) {
  for (const Case& c : Cases()) ExpectRecords(ReceiveFrames(c, true), c.perMessage, c.name);
}

// The first message arrives whole under the default size of 1024, and its handler then sets 4. The
// second message is received with the new size: 4 + 4 + 2 = 10 bytes.
TEST(ClientReceive, ReadsTheBufferSizeAgainForEveryMessage) {
  ConnectedClient opened(false, [](TarvoClient& started) {
    // Inside the handler the first message's receive has already been given its buffer.
    started.MessageReceived +=
        [](TarvoClient& sender, const auto&) { sender.SetReceiveBufferSize(4); };
  });
  opened.connection->SendFrame(Opcode::Binary, true, ToText(Pattern(10)));
  opened.connection->SendFrame(Opcode::Binary, true, ToText(Pattern(10)));
  // If the size were read just once per connection, two records would come in place of four and
  // this wait would fail.
  opened.recorder.WaitForCount(Kind::MessageReceived, 4, "four records");
  std::vector<std::size_t> sizes;
  for (const ClientEvent& event : opened.recorder.Of(Kind::MessageReceived)) {
    sizes.push_back(event.record->BinaryMessage()->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 4, 4, 2}));
}

// The client's answer to the server's close: status 1000 and no description, whatever
// the server sent.
TEST(ClientReceive, AnswersAServerCloseWithNormalClosureAndAnEmptyDescription) {
  struct CloseCase {
    const char* name;
    std::uint16_t status;
    const char* reason;
  };
  // Status and description vary here while the expected answer below stays the same, so a client
  // that echoed the server's close would fail on the description or on 1001.
  const CloseCase cases[] = {{"normal, as the channel server sends it", 1000, "Connection Closed"},
                             {"normal without a description", 1000, ""},
                             {"going away", 1001, "bye"}};
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedClient opened;
    opened.connection->SendClose(c.status, c.reason);
    const Frame answer = ReadClientFrame(*opened.connection);
    EXPECT_EQ(answer.opcode, Opcode::Close);
    EXPECT_TRUE(answer.fin);
    EXPECT_TRUE(answer.masked);
    EXPECT_EQ(answer.payload, ClosePayload<std::string>(1000, ""));
    // The server end drops the connection once it has the answer, which completes the close from
    // the client's side without a fault.
    opened.connection->HangUp();
    AwaitEnd(opened.loop, "the connection loop");
    EXPECT_FALSE(opened.loop.IsFaulted());
    EXPECT_EQ(opened.recorder.Count(Kind::MessageReceived), 0u) << "a close raises no record";
  }
}

}  // namespace
}  // namespace ft
