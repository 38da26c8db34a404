#pragma once

// A raw WebSocket peer on plain sockets: it does the opening handshake itself (or sends
// whatever bytes it is told) and reads and writes frames byte by byte, so a test sees
// every frame exactly as it went over the connection (its size, type and final flag),
// which a WebSocket library would merge or hide, and can send frames no library would.
// Every wait is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/bounded_wait.h"
#include "tests/support/frame_codec.h"

namespace ft::test {

struct Frame {
  Opcode opcode = Opcode::Continuation;
  bool fin = false;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};  // the masking key, when masked
  std::string payload;                 // unmasked

  // The status code of a close frame; none when it carries none.
  std::optional<std::uint16_t> CloseCode() const {
    if (opcode != Opcode::Close || payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
  }
};

// The frame at the front of `wire`, which holds all of it, and how many bytes it takes there.
inline std::pair<Frame, std::size_t> DecodeFrame(std::string_view wire) {
  const std::size_t header = FrameHeadSize(static_cast<std::uint8_t>(wire[1]));
  const FrameHead head = DecodeFrameHead(wire.data());
  Frame frame;
  frame.fin = head.fin;
  frame.opcode = head.opcode;
  frame.masked = head.masked;
  frame.mask = head.mask;
  frame.payload = std::string(wire.substr(header, static_cast<std::size_t>(head.length)));
  Unmask(head, frame.payload);
  return {std::move(frame), header + static_cast<std::size_t>(head.length)};
}

class RawWebSocket {
 public:
  // Connects to 127.0.0.1:port over TCP only, as a client (frames sent masked). Fails
  // the test and gives none when the connect fails.
  static std::unique_ptr<RawWebSocket> ConnectTcp(std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect to port " << port << " failed: " << std::strerror(errno);
      ::close(descriptor);
      return nullptr;
    }
    return std::unique_ptr<RawWebSocket>(new RawWebSocket(descriptor, true));
  }

  // Connects to 127.0.0.1:port as a WebSocket client, opening handshake done. Fails the
  // test and gives none when the handshake does not succeed.
  static std::unique_ptr<RawWebSocket> Connect(std::uint16_t port) {
    auto peer = ConnectTcp(port);
    if (!peer) return nullptr;
    peer->SendRaw(UpgradeRequest(port));
    const std::optional<std::string> response = peer->ReadHead();
    if (!response || !response->starts_with("HTTP/1.1 101")) {
      ADD_FAILURE() << "no upgrade: " << response.value_or("(nothing)");
      return nullptr;
    }
    return peer;
  }

  // Sends an opening handshake for host "127.0.0.1" with `extraHeaders`; the status line
  // of the answer, or "" when the connection ended without one.
  std::string Handshake(std::string_view extraHeaders = {}) {
    if (!SendRaw(UpgradeRequest(std::string_view("127.0.0.1"), extraHeaders))) return {};
    const std::optional<std::string> head = ReadHead();
    if (!head) return {};
    return head->substr(0, head->find("\r\n"));
  }

  // Writes the bytes as they are; false when the connection refuses them.
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Writes the bytes as they are; false when the connection refuses them.
  bool SendRaw(std::span<const std::uint8_t> bytes) {
    return SendRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Bytes up to and including the blank line that ends an HTTP head; what follows stays
  // for the next reads. None when the connection ends first; fails the test with "did not
  // finish" when no head completes in time.
  std::optional<std::string> ReadHead() {
    for (;;) {
      const std::size_t end = input.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = input.substr(0, end + 4);
        input.erase(0, end + 4);
        return head;
      }
      if (!Fill(input.size() + 1, kBound)) {
        if (ended) return std::nullopt;
        DidNotFinish("an HTTP head");
      }
    }
  }

  // Everything that arrives until the peer ends the connection; fails the test with "did
  // not finish" when it does not end in time.
  std::string ReadToEnd() {
    while (!ended) {
      if (!Fill(input.size() + 1, kBound) && !ended) DidNotFinish("the end of the connection");
    }
    return std::exchange(input, {});
  }

  ~RawWebSocket() {
    if (descriptor >= 0) ::close(descriptor);
  }
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // The next data or close frame; pings are answered and skipped. None when nothing comes
  // within `patience` or the connection ends (`ended` tells which).
  std::optional<Frame> ReadFrame(std::chrono::milliseconds patience = kBound) {
    for (;;) {
      std::optional<Frame> frame = ReadAnyFrame(patience);
      if (!frame) return std::nullopt;
      if (frame->opcode == Opcode::Ping) {
        SendFrame(Opcode::Pong, true, frame->payload);
        continue;
      }
      if (frame->opcode == Opcode::Pong) continue;
      return frame;
    }
  }

  // The next frame of any kind, exactly as it came: pings and pongs are neither answered
  // nor skipped. None when nothing comes within `patience` or the connection ends.
  std::optional<Frame> ReadAnyFrame(std::chrono::milliseconds patience = kBound) {
    if (descriptor < 0 || !Fill(2, patience)) return std::nullopt;
    const std::size_t header = FrameHeadSize(static_cast<std::uint8_t>(input[1]));
    if (!Fill(header, patience)) return std::nullopt;
    const FrameHead head = DecodeFrameHead(input.data());
    if (!Fill(header + static_cast<std::size_t>(head.length), patience)) return std::nullopt;
    auto [frame, size] = DecodeFrame(input);
    input.erase(0, size);
    return std::move(frame);
  }

  // The next frame of any kind, as ReadAnyFrame gives it; fails the test with "<what> did
  // not finish" when none comes in time or the connection ends first.
  Frame AwaitAnyFrame(std::string_view what = "a frame") {
    std::optional<Frame> frame = ReadAnyFrame();
    if (!frame) {
      if (ended) ADD_FAILURE() << "the connection ended before " << what;
      DidNotFinish(what);
    }
    return std::move(*frame);
  }

  void SendFrame(Opcode opcode, bool fin, std::string_view payload) {
    SendRaw(EncodeFrame<std::string>(opcode, fin, payload, masking));
  }

  void SendText(std::string_view text) { SendFrame(Opcode::Text, true, text); }

  void SendClose(std::uint16_t code, std::string_view reason = {}) {
    SendFrame(Opcode::Close, true, ClosePayload<std::string>(code, reason));
  }

  // The closing handshake from this side: our close, then frames until the peer's close
  // or the end of the connection, then the end of the TCP connection (WebSocket layers
  // wait for it before they report the close). True when the peer answered or hung up in
  // time.
  bool CloseHandshake() {
    SendClose(1000);
    for (;;) {
      std::optional<Frame> frame = ReadFrame();
      if (!frame && !ended) return false;
      if (!frame || frame->opcode == Opcode::Close) {
        HangUp();
        return true;
      }
    }
  }

  // Answers a close that the peer sent and ends the TCP connection.
  void AnswerClose() {
    SendClose(1000);
    HangUp();
  }

  // Ends the TCP connection in order (no closing handshake of WebSocket).
  void HangUp() {
    if (descriptor < 0) return;
    ::shutdown(descriptor, SHUT_WR);
    ::close(descriptor);
    descriptor = -1;
  }

  // Ends the connection without a closing handshake; unread data makes it a reset.
  void Abort() {
    if (descriptor < 0) return;
    linger hard{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(descriptor);
    descriptor = -1;
  }

  // Whether the connection has ended (the peer hung up) at the last read.
  bool Ended() const { return ended; }

  // Waits until the peer ends the connection, answering and dropping what arrives.
  bool WaitForEnd() {
    while (!ended) {
      if (!ReadAnyFrame(kBound)) return ended;
    }
    return true;
  }

 private:
  friend class RawWebSocketListener;

  // Every write goes out at once: a test that writes bytes one by one sends them apart.
  RawWebSocket(int openDescriptor, bool masksFrames)
      : descriptor(openDescriptor), masking(masksFrames) {
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Makes `input` hold at least `count` bytes; false on time-out or the end of the stream.
  bool Fill(std::size_t count, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (input.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{descriptor, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::recv(descriptor, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended = true;
        return false;
      }
      input.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  int descriptor;
  bool masking;
  bool ended = false;
  std::string input;
};

// A WebSocket server on 127.0.0.1, for the connecting role. It answers the opening
// handshake itself, after checking that the request is a valid WebSocket upgrade.
class RawWebSocketListener {
 public:
  // Port 0 takes a port of the system's choice. A given port is bound again even while
  // old connections to it linger, so a test can bring a server back where it was.
  explicit RawWebSocketListener(std::uint16_t wanted = 0) {
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, 64) != 0) {
      ADD_FAILURE() << "listen on port " << wanted << " failed: " << std::strerror(errno);
    }
    socklen_t size = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }

  ~RawWebSocketListener() { StopListening(); }
  RawWebSocketListener(const RawWebSocketListener&) = delete;
  RawWebSocketListener& operator=(const RawWebSocketListener&) = delete;

  std::uint16_t Port() const { return port; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

  void StopListening() {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
  }

  // The next connection, after the opening handshake; none (and a failed test) when the
  // handshake fails. A connection that does not arrive in time ends the test.
  std::unique_ptr<RawWebSocket> Accept() {
    std::unique_ptr<RawWebSocket> peer = AcceptTcp();
    if (!peer || !AnswerHandshake(*peer)) return nullptr;
    return peer;
  }

  // The next connection, TCP only: its opening handshake is left unanswered, for the test
  // to answer with AnswerHandshake or never. A connection that does not arrive in time
  // ends the test.
  std::unique_ptr<RawWebSocket> AcceptTcp() {
    if (!HasPendingConnection(kBound)) DidNotFinish("a connection's arrival");
    const int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      ADD_FAILURE() << "accept failed: " << std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<RawWebSocket>(new RawWebSocket(accepted, false));
  }

  // Reads the opening handshake of a connection from AcceptTcp and answers it: "101" to
  // a valid WebSocket upgrade (HTTP/1.1 GET with a host, "Connection: upgrade",
  // "Upgrade: websocket", a key of 16 bytes in base64, version 13), "400" and a failed
  // test to anything else.
  static bool AnswerHandshake(RawWebSocket& peer) {
    const std::optional<std::string> request = peer.ReadHead();
    if (!request) {
      ADD_FAILURE() << "no opening handshake arrived";
      return false;
    }
    const std::string_view refusal = UpgradeRefusal(*request);
    if (!refusal.empty()) {
      ADD_FAILURE() << "the opening handshake is not a valid upgrade (" << refusal << "):\n"
                    << *request;
      peer.SendRaw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    peer.SendRaw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKeyFor(HeaderValue(*request, "sec-websocket-key").value_or("")) + "\r\n\r\n");
    return true;
  }

  // Whether a connection attempt is waiting within `patience`.
  bool HasPendingConnection(std::chrono::milliseconds patience) {
    pollfd waiting{descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(patience.count())) > 0;
  }

  // Whether a connection arrives within `patience`; one that does is accepted and closed
  // at once, before its opening handshake.
  bool AcceptAndDrop(std::chrono::milliseconds patience) {
    if (!HasPendingConnection(patience)) return false;
    const int accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return true;
  }

 private:
  static std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }

  // The value of the first header line of that name (`name` in lower case), blanks
  // around it removed; none when the head has no such line.
  static std::optional<std::string> HeaderValue(std::string_view head, std::string_view name) {
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
      const std::size_t begin = line + 2;
      const std::size_t end = head.find("\r\n", begin);
      const std::string_view field = head.substr(begin, end - begin);
      line = end;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || Lower(field.substr(0, colon)) != name) continue;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    return std::nullopt;
  }

  // Whether the comma-separated list holds the token, in any case.
  static bool HasToken(std::string_view list, std::string_view token) {
    const std::string lower = Lower(list);
    std::string_view rest = lower;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == token) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  }

  // A nonce of 16 bytes in base64: 22 characters of the alphabet and "==".
  static bool IsHandshakeKey(std::string_view key) {
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (char c : key.substr(0, 22)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
  }

  // Why the request is no valid opening handshake; empty when it is one.
  static std::string_view UpgradeRefusal(std::string_view request) {
    const std::string_view line = request.substr(0, request.find("\r\n"));
    if (!line.starts_with("GET ") || !line.ends_with(" HTTP/1.1")) return "not a GET of HTTP/1.1";
    if (!HeaderValue(request, "host")) return "no Host";
    if (!HasToken(HeaderValue(request, "connection").value_or(""), "upgrade"))
      return "no Connection: upgrade";
    if (!HasToken(HeaderValue(request, "upgrade").value_or(""), "websocket"))
      return "no Upgrade: websocket";
    if (!IsHandshakeKey(HeaderValue(request, "sec-websocket-key").value_or("")))
      return "no key of 16 bytes";
    if (HeaderValue(request, "sec-websocket-version") != "13") return "not version 13";
    return {};
  }

  int descriptor = -1;
  std::uint16_t port = 0;
};

}  // namespace ft::test
