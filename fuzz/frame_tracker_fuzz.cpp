// The frame tracker keeps a bounded state whatever bytes arrive, in whatever cuts, with
// whatever delivery counts; and for a well-formed run of frames it says "no bytes left"
// exactly when the last payload byte of each data frame has been handed out.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/detail/FrameTracker.h"

namespace {

using ft::detail::FrameTracker;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckBounded(const FrameTracker& tracker) {
  Check(tracker.FramesHeld() <= FrameTracker::kMostFramesHeld);
}

// Feeds `bytes` in cuts of random sizes.
void Feed(FrameTracker& tracker, FuzzedDataProvider& choices, const std::uint8_t* bytes,
          std::size_t count) {
  std::size_t at = 0;
  while (at < count) {
    std::size_t cut = choices.ConsumeIntegralInRange<std::size_t>(1, count - at);
    tracker.OnBytesRead(bytes + at, cut);
    at += cut;
    CheckBounded(tracker);
  }
}

// Arbitrary bytes, arbitrary cuts, arbitrary delivery counts: only the bound is checked.
void RawBytes(FuzzedDataProvider& choices) {
  FrameTracker tracker;
  if (choices.ConsumeBool()) tracker.ExpectHttpHead();
  while (choices.remaining_bytes() > 0) {
    if (choices.ConsumeBool()) {
      std::vector<std::uint8_t> bytes =
          choices.ConsumeBytes<std::uint8_t>(choices.ConsumeIntegralInRange<std::size_t>(0, 4096));
      Feed(tracker, choices, bytes.data(), bytes.size());
    } else {
      tracker.OnPayloadDelivered(choices.ConsumeIntegralInRange<std::size_t>(0, 1 << 20));
      CheckBounded(tracker);
    }
  }
}

struct Frame {
  std::uint8_t opcode;
  bool fin;
  std::size_t length;
};

void Encode(std::vector<std::uint8_t>& wire, const Frame& frame, bool masked,
            std::uint8_t lengthForm) {
  wire.push_back(static_cast<std::uint8_t>((frame.fin ? 0x80 : 0) | frame.opcode));
  std::uint8_t mask = masked ? 0x80 : 0;
  // The shortest form, or a longer one that the frame's length also fits in.
  if (frame.length < 126 && lengthForm == 0) {
    wire.push_back(static_cast<std::uint8_t>(mask | frame.length));
  } else if (frame.length < 65536 && lengthForm <= 1) {
    wire.push_back(mask | 126);
    wire.push_back(static_cast<std::uint8_t>(frame.length >> 8));
    wire.push_back(static_cast<std::uint8_t>(frame.length));
  } else {
    wire.push_back(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      wire.push_back(static_cast<std::uint8_t>(std::uint64_t{frame.length} >> shift));
    }
  }
  if (masked) wire.insert(wire.end(), {1, 2, 3, 4});
  wire.insert(wire.end(), frame.length, 0x5A);
}

// Well-formed frames (data and control, some empty, some not ending their message), fed in
// random cuts after an optional HTTP head; then every data frame that the stream hands out
// is delivered in random pieces.
void WellFormedFrames(FuzzedDataProvider& choices) {
  FrameTracker tracker;
  std::vector<std::uint8_t> wire;
  if (choices.ConsumeBool()) {
    tracker.ExpectHttpHead();
    const char head[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    wire.insert(wire.end(), head, head + sizeof head - 1);
  }
  std::vector<Frame> delivered;  // the frames that the stream hands out, in order
  std::size_t frames = choices.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t i = 0; i < frames; ++i) {
    Frame frame;
    bool control = choices.ConsumeIntegralInRange(0, 4) == 0;
    frame.opcode = control ? choices.PickValueInArray<std::uint8_t>({8, 9, 10})
                           : choices.PickValueInArray<std::uint8_t>({0, 1, 2});
    frame.fin = control || choices.ConsumeBool();
    frame.length = choices.ConsumeIntegralInRange<std::size_t>(0, control ? 125 : 70000);
    Encode(wire, frame, choices.ConsumeBool(), choices.ConsumeIntegralInRange<std::uint8_t>(0, 2));
    if (!control && (frame.length > 0 || frame.fin)) delivered.push_back(frame);
  }
  Feed(tracker, choices, wire.data(), wire.size());
  Check(tracker.FramesHeld() == delivered.size() ||
        (delivered.size() > FrameTracker::kMostFramesHeld &&
         tracker.FramesHeld() == FrameTracker::kMostFramesHeld));

  for (const Frame& frame : delivered) {
    std::size_t left = frame.length;
    do {
      std::size_t piece = left == 0 ? 0 : choices.ConsumeIntegralInRange<std::size_t>(1, left);
      left -= piece;
      Check(tracker.OnPayloadDelivered(piece) == (left == 0));
    } while (left > 0);
  }
  Check(tracker.FramesHeld() == 0);
  // Nothing more was read: a delivery past the last frame never claims bytes left.
  Check(tracker.OnPayloadDelivered(choices.ConsumeIntegral<std::size_t>()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider choices(data, size);
  if (choices.ConsumeBool()) {
    RawBytes(choices);
  } else {
    WellFormedFrames(choices);
  }
  return 0;
}
