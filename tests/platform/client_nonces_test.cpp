/*
 * Checks the two pieces that substitute a WebSocket client's own nonces on the way out. The
 * remasker takes the client's byte stream in arbitrary pieces, passes the request head through and
 * gives frames new masking keys without changing what the peer reads. The handshake key replaces
 * the stream's key in the request, then checks the server's answer against the replacement and
 * rewrites it to the answer the stream expects.
 */
#include "platform/detail/ClientNonces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/frame_codec.h"
#include "tests/support/raw_peer.h"

namespace ft {
namespace {

using namespace ft::test;
using detail::ClientFrameRemasker;
using detail::ClientHandshakeKey;

struct Parsed {
  std::vector<Frame> frames;
  std::string head;
};

// Splits a client's bytes into its request head and its frames (payloads unmasked).
Parsed Parse(const std::vector<std::uint8_t>& bytes) {
  const std::string all = ToText(bytes);
  Parsed parsed;
  // The head includes its closing blank line, hence the 4. The bytes must contain one, as a failed
  // search is not handled here.
  std::size_t at = all.find("\r\n\r\n") + 4;
  parsed.head = all.substr(0, at);
  while (at < all.size()) {
    auto [frame, size] = DecodeFrame(std::string_view(all).substr(at));
    at += size;
    parsed.frames.push_back(std::move(frame));
  }
  return parsed;
}

// A request head and frames of every length form, written whole and cut into pieces: the
// peer reads the same head and payloads, under other masking keys, one for every frame.
TEST(ClientFrameRemasker, ReplacesEveryMaskAndKeepsEveryPayloadWhereverTheWritesAreCut) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Key: x\r\n\r\n";
  std::vector<std::uint8_t> original(head.begin(), head.end());
  // The sizes surround the limits of the frame length forms: up to 125 fits the short form, 126 to
  // 65535 takes a 16-bit length, and 65536 upward a 64-bit one. Size 0 gives a frame that has a
  // mask but no payload.
  const std::size_t sizes[] = {0, 1, 5, 125, 126, 1000, 65'535, 65'536, 70'000};
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t size : sizes) {
    payloads.push_back(Pattern(size, static_cast<unsigned>(size)));
    auto frame = EncodeFrame(Opcode::Binary, true, payloads.back(), true);
    original.insert(original.end(), frame.begin(), frame.end());
  }
  auto ping = EncodeFrame(Opcode::Ping, true, ToBytes("ping"), true);
  original.insert(original.end(), ping.begin(), ping.end());
  payloads.push_back(ToBytes("ping"));

  // Pieces of one byte cut at every possible place, and pieces of three cut through the four-byte
  // masks, so the remasker must carry its position in a header, mask or payload from call to call.
  for (std::size_t piece : {original.size(), std::size_t{3}, std::size_t{1}}) {
    ClientFrameRemasker remasker;
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < original.size(); at += piece) {
      // Output is appended to the same vector across calls, and the last piece may be shorter than
      // the rest.
      remasker.Rewrite(original.data() + at, std::min(piece, original.size() - at), out);
    }
    EXPECT_TRUE(remasker.AtFrameBoundary());
    // A new mask takes the place of the old one, so the length must not change.
    ASSERT_EQ(out.size(), original.size()) << "pieces of " << piece;
    Parsed parsed = Parse(out);
    EXPECT_EQ(parsed.head, head);
    ASSERT_EQ(parsed.frames.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(ToBytes(parsed.frames[i].payload), payloads[i])
          << "frame " << i << ", pieces of " << piece;
      EXPECT_NE(parsed.frames[i].mask, kMaskKey) << "frame " << i << " kept the stream's mask";
    }
  }
}

TEST(ClientHandshakeKey, AcceptsOnlyTheAnswerToItsOwnKeyAndHandsTheStreamItsAnswer) {
  const std::string streamKey = "dGhlIHNhbXBsZSBub25jZQ==";
  ClientHandshakeKey key;
  std::string ours = key.Replace(streamKey);
  EXPECT_NE(ours, streamKey);
  // This is the sample key and answer from the WebSocket standard. It ties AcceptFor to an outside
  // value, since the answers below are computed with AcceptFor itself.
  EXPECT_EQ(ClientHandshakeKey::AcceptFor(streamKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string forOurs = ClientHandshakeKey::AcceptFor(ours);
  const std::string forStream = ClientHandshakeKey::AcceptFor(streamKey);
  struct Case {
    const char* name;
    std::string head;
    bool accepted;
    std::string rewritten;  // when accepted
  };
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  // The header name matches in any case, and the white space around the value is kept. A head
  // without an answer passes unchanged, while one wrong answer refuses the head even beside a
  // right one. The last row shows that a bare line feed also ends a line, so the answer after it
  // is still checked.
  const Case cases[] = {
      {"the answer to our key", status + "Sec-WebSocket-Accept: " + forOurs + "\r\n\r\n", true,
       status + "Sec-WebSocket-Accept: " + forStream + "\r\n\r\n"},
      {"another spelling, white space around the value",
       status + "sec-websocket-accept:\t " + forOurs + " \r\n\r\n", true,
       status + "sec-websocket-accept:\t " + forStream + " \r\n\r\n"},
      {"no answer: left to the stream", status + "Upgrade: websocket\r\n\r\n", true,
       status + "Upgrade: websocket\r\n\r\n"},
      {"the answer to the stream's key", status + "Sec-WebSocket-Accept: " + forStream + "\r\n\r\n",
       false, ""},
      {"a second answer that is wrong",
       status + "Sec-WebSocket-Accept: " + forOurs + "\r\nSec-WebSocket-Accept: x\r\n\r\n", false,
       ""},
      {"a wrong answer on a line that ends in a bare line feed",
       status + "X: y\nSec-WebSocket-Accept: " + forStream + "\r\n\r\n", false, ""},
  };
  for (const Case& c : cases) {
    // Works on a copy because the call rewrites the head in place; a refused head must come back
    // untouched. One key serves all rows, so checking an answer must not use it up.
    std::string head = c.head;
    EXPECT_EQ(key.CheckAndRewriteAnswer(head), c.accepted) << c.name;
    EXPECT_EQ(head, c.accepted ? c.rewritten : c.head) << c.name;
  }
}

}  // namespace
}  // namespace ft
