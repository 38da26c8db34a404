/*
 * Puts fresh random values in place of the nonces that a WebSocket client's stream produces: the
 * handshake key and the masking key of each masked frame. Replace remembers the key it draws
 * together with the stream's own, and CheckAndRewriteAnswer needs both to verify the server's
 * accept value and swap in the one the stream expects. The remasker takes pieces of any size: it
 * passes the HTTP head through, then alternates between collecting a frame header and copying its
 * payload.
 */
#include "platform/detail/ClientNonces.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/detail/FrameTracker.h"
#include "platform/detail/SecureRandom.h"

namespace ft::detail {

namespace {

std::string Base64(const unsigned char* data, std::size_t size) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 16
  // bytes need 4 * 6 + 1 = 25, and the resize leaves 24.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- the handshake key ----

std::string ClientHandshakeKey::Replace(std::string_view streamKey) {
  std::uint8_t nonce[16];
  SecureRandomBytes(nonce, sizeof nonce);
  streamKey_ = std::string(streamKey);
  ourKey_ = Base64(nonce, sizeof nonce);
  return ourKey_;
}

std::string ClientHandshakeKey::AcceptFor(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof digest);
}

// Changes nothing until every accept line has matched, so a false return leaves the head as it
// was. A head without such a line passes, and the status line is skipped.
bool ClientHandshakeKey::CheckAndRewriteAnswer(std::string& head) const {
  const std::string ours = AcceptFor(ourKey_);
  const std::string streams = AcceptFor(streamKey_);
  std::vector<std::size_t> rewrites;
  // Lines end at every line feed, so that no line that the stream's parser may see goes
  // unchecked, whatever line ends the server uses.
  std::size_t lineStart = head.find('\n');
  while (lineStart != std::string::npos && ++lineStart < head.size()) {
    std::size_t lineEnd = head.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    std::string_view line(head.data() + lineStart, lineEnd - lineStart);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoringCase(line.substr(0, colon), "Sec-WebSocket-Accept")) {
      std::size_t from = colon + 1;
      std::size_t to = line.size();
      if (to > from && line[to - 1] == '\r') --to;
      while (from < to && IsWhiteSpace(line[from])) ++from;
      while (to > from && IsWhiteSpace(line[to - 1])) --to;
      if (line.substr(from, to - from) != ours) return false;
      rewrites.push_back(lineStart + from);
    }
    lineStart = lineEnd;
  }
  // Both values are Base64 of a 20-byte digest, 28 characters, so a replacement shifts nothing and
  // the later offsets stay right.
  for (std::size_t at : rewrites) head.replace(at, ours.size(), streams);
  return true;
}

// ---- the frames ----

bool ClientFrameRemasker::AtFrameBoundary() const noexcept {
  return phase_ == Phase::Header && headerHave_ == 0;
}

void ClientFrameRemasker::Rewrite(const std::uint8_t* bytes, std::size_t count,
                                  std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < count) {
    switch (phase_) {
      case Phase::HttpHead:
        out.push_back(bytes[i]);
        if (headEnd_.Feed(static_cast<char>(bytes[i++]))) phase_ = Phase::Header;
        break;
      case Phase::Header:
        header_[headerHave_++] = bytes[i++];
        // The second byte holds the length code and the mask bit, so the header's full length is
        // known only from two bytes on.
        if (headerHave_ >= 2 && headerHave_ == frame_tracker::HeaderLength(header_)) {
          OnHeaderComplete(out);
        }
        break;
      case Phase::Payload: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, count - i));
        std::size_t at = out.size();
        out.resize(at + take);
        // The key turned to this piece's start, eight bytes at a time.
        std::uint8_t delta[8];
        // With maskAt_ at 5 the piece starts with delta_[1]; eight is a multiple of the key's four
        // bytes, so the same word fits every step.
        for (std::size_t k = 0; k < 8; ++k) delta[k] = delta_[(maskAt_ + k) & 3];
        std::uint64_t wide;
        std::memcpy(&wide, delta, sizeof wide);
        std::uint8_t* to = out.data() + at;
        const std::uint8_t* from = bytes + i;
        std::size_t k = 0;
        for (; k + 8 <= take; k += 8) {
          std::uint64_t word;
          std::memcpy(&word, from + k, sizeof word);
          word ^= wide;
          std::memcpy(to + k, &word, sizeof word);
        }
        for (; k < take; ++k) to[k] = static_cast<std::uint8_t>(from[k] ^ delta[k & 7]);
        maskAt_ += take;
        i += take;
        payloadLeft_ -= take;
        if (payloadLeft_ == 0) phase_ = Phase::Header;
        break;
      }
    }
  }
}

void ClientFrameRemasker::OnHeaderComplete(std::vector<std::uint8_t>& out) {
  const std::uint64_t length = frame_tracker::PayloadLength(header_);
  // An unmasked frame keeps this zero delta, so its payload comes out unchanged.
  std::fill(std::begin(delta_), std::end(delta_), std::uint8_t{0});
  if (header_[1] & 0x80) {
    std::uint8_t* key = header_ + headerHave_ - 4;
    std::uint8_t fresh[4];
    SecureRandomBytes(fresh, sizeof fresh);
    for (int k = 0; k < 4; ++k) {
      // One XOR with old ^ new swaps the masks. For keys 0x12 and 0x50 the delta is 0x42: a plain
      // 0x01 arrives as 0x13 and leaves as 0x51, which is 0x01 under 0x50.
      delta_[k] = key[k] ^ fresh[k];
      key[k] = fresh[k];
    }
  }
  out.insert(out.end(), header_, header_ + headerHave_);
  headerHave_ = 0;
  payloadLeft_ = length;
  maskAt_ = 0;
  // An empty frame goes straight to the next header, so AtFrameBoundary holds at once.
  phase_ = length > 0 ? Phase::Payload : Phase::Header;
}

}  // namespace ft::detail
