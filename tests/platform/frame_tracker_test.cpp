#include "platform/detail/FrameTracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/frame_codec.h"

namespace ft {
namespace {

using namespace ft::test;
using detail::FrameTracker;

struct SentFrame {
  Opcode opcode;
  bool fin;
  std::size_t size;
  int repeat = 1;
};

// What the stream hands out, in order: a count of payload bytes and whether the tracker
// then says that the frame has no bytes left.
struct Delivery {
  std::size_t count;
  bool frameEnded;
};

struct TrackerCase {
  const char* name;
  std::vector<SentFrame> frames;
  std::vector<Delivery> deliveries;
};

const TrackerCase kTrackerCases[] = {
    {"one frame in one delivery", {{Opcode::Binary, true, 10}}, {{10, true}}},
    {"one frame in pieces", {{Opcode::Binary, true, 10}}, {{3, false}, {6, false}, {1, true}}},
    {"an empty frame that ends its message", {{Opcode::Text, true, 0}}, {{0, true}}},
    {"fragments, each in pieces",
     {{Opcode::Binary, false, 4},
      {Opcode::Continuation, false, 2},
      {Opcode::Continuation, true, 3}},
     {{1, false}, {3, true}, {2, true}, {2, false}, {1, true}}},
    {"empty fragments that do not end their message are passed over",
     {{Opcode::Binary, false, 0},
      {Opcode::Continuation, false, 0, 5},
      {Opcode::Continuation, true, 7}},
     {{7, true}}},
    {"empty fragments between fragments with data",
     {{Opcode::Binary, false, 2},
      {Opcode::Continuation, false, 0, 3},
      {Opcode::Continuation, true, 2}},
     {{2, true}, {1, false}, {1, true}}},
    {"control frames between fragments carry no message data",
     {{Opcode::Binary, false, 3},
      {Opcode::Ping, true, 4},
      {Opcode::Pong, true, 0},
      {Opcode::Continuation, true, 3}},
     {{2, false}, {1, true}, {3, true}}},
    {"a flood of empty fragments between two fragments",
     {{Opcode::Binary, false, 5},
      {Opcode::Continuation, false, 0, 200'000},
      {Opcode::Continuation, true, 5}},
     {{5, true}, {4, false}, {1, true}}},
    {"length forms of 16 and 64 bits",
     {{Opcode::Binary, false, 126},
      {Opcode::Continuation, false, 70'000},
      {Opcode::Continuation, true, 65'535}},
     {{126, true}, {69'999, false}, {1, true}, {65'535, true}}},
};

std::vector<std::uint8_t> Wire(const std::vector<SentFrame>& frames, bool masked) {
  std::vector<std::uint8_t> wire;
  for (const SentFrame& f : frames) {
    auto frame = EncodeFrame(f.opcode, f.fin, Pattern(f.size), masked);
    for (int i = 0; i < f.repeat; ++i) wire.insert(wire.end(), frame.begin(), frame.end());
  }
  return wire;
}

// Every case, masked (a client's frames) and not, read from the transport at once, in
// pieces of a few bytes, and byte by byte.
TEST(FrameTrackerTable, FollowsEveryFrameSequenceHoweverTheTransportCutsIt) {
  for (const TrackerCase& c : kTrackerCases) {
    for (bool masked : {false, true}) {
      auto wire = Wire(c.frames, masked);
      for (std::size_t piece : {wire.size(), std::size_t{7}, std::size_t{1}}) {
        FrameTracker tracker;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
          tracker.OnBytesRead(wire.data() + at, std::min(piece, wire.size() - at));
        }
        for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
          EXPECT_EQ(tracker.OnPayloadDelivered(c.deliveries[i].count), c.deliveries[i].frameEnded)
              << c.name << ", masked " << masked << ", pieces of " << piece << ", delivery " << i;
        }
        EXPECT_EQ(tracker.FramesHeld(), 0u) << c.name;
      }
    }
  }
}

// A bounded number of frames, whatever the peer sends and whether or not the stream hands
// anything out (it discards the frames that come while a close is under way).
TEST(FrameTrackerTable, HoldsABoundedNumberOfFramesWhateverThePeerSends) {
  const std::size_t bound = FrameTracker::kMostFramesHeld;
  struct Case {
    const char* name;
    SentFrame flood;
  };
  const Case cases[] = {
      {"empty fragments that do not end their message",
       {Opcode::Continuation, false, 0, 1'000'000}},
      {"empty messages", {Opcode::Binary, true, 0, 1'000'000}},
      {"messages of one byte", {Opcode::Binary, true, 1, 1'000'000}},
  };
  for (const Case& c : cases) {
    FrameTracker tracker;
    auto frame = Wire({{c.flood.opcode, c.flood.fin, c.flood.size}}, false);
    std::vector<std::uint8_t> chunk;
    for (int i = 0; i < 1000; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
    std::size_t most = 0;
    for (int i = 0; i < c.flood.repeat / 1000; ++i) {
      tracker.OnBytesRead(chunk.data(), chunk.size());
      most = std::max(most, tracker.FramesHeld());
    }
    EXPECT_LE(most, bound) << c.name;

    // A frame after the flood is followed as before.
    auto last = EncodeFrame(Opcode::Binary, true, Pattern(3000), false);
    tracker.OnBytesRead(last.data(), last.size());
    while (tracker.FramesHeld() > 1) tracker.OnPayloadDelivered(c.flood.size);
    EXPECT_FALSE(tracker.OnPayloadDelivered(2999)) << c.name;
    EXPECT_TRUE(tracker.OnPayloadDelivered(1)) << c.name;
  }
}

}  // namespace
}  // namespace ft
