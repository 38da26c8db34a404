#pragma once

// The roles as the console tests set them up: on 127.0.0.1, kept for the whole process;
// and what their raw peers read of them.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "tests/console/test_support_console.h"
#include "tests/support/raw_peer.h"

namespace ft {

// What the tests read of the listening role beyond its public face.
struct TransportServerTestAccess {
  static std::shared_ptr<const TarvoServerEventArgs> CurrentClient(const TransportServer& role) {
    return role.currentClient.load();
  }
  static std::uint16_t Port(const TransportServer& role) {
    return role.tarvoServer->LocalPorts().at(0);
  }
};

namespace test {

// The lines that the roles print about their connections with peers on 127.0.0.1.
inline const std::string Connected = "已与127.0.0.1建立连接！";
inline const std::string TurnedAway = "当前已与127.0.0.1建立连接，无法再次连接！";
inline const std::string Closed = "与127.0.0.1的连接已关闭！";
inline const std::string ClientConnected = "成功建立连接！";
inline const std::string ClientClosed = "连接已关闭";

// The offer record of a file of `size` bytes named `name`, byte for byte.
inline std::string OfferFor(const std::string& name, std::size_t size) {
  return "|{+-[+-Name-+][+-" + name + "-+]-+}||{+-[+-Size-+][+-" + std::to_string(size) + "-+]-+}|";
}

// A listening role on 127.0.0.1 and a port of the system's choosing, started; its start
// lines have been written when this returns.
inline TransportServer& StartedServerRole() {
  auto& role = KeepForProcess(std::make_shared<TransportServer>("http://127.0.0.1:0/"));
  Task<void> running = role.StartServer();
  EXPECT_FALSE(running.IsFaulted()) << "the listening role did not start";
  return role;
}

inline std::uint16_t PortOf(const TransportServer& role) {
  return TransportServerTestAccess::Port(role);
}

inline std::shared_ptr<const TarvoServerEventArgs> CurrentClientOf(const TransportServer& role) {
  return TransportServerTestAccess::CurrentClient(role);
}

// A connecting role for `url`, started.
inline TransportClient& StartedClientRole(const std::string& url) {
  auto& role = KeepForProcess(std::make_shared<TransportClient>(url));
  role.Start();
  return role;
}

// The peer's next data or close frame, `what` the test waits for. One that does not come
// within kBound, or not before the connection ends, fails the test with "did not finish".
inline Frame NextFrame(RawWebSocket& peer, std::string_view what) {
  std::optional<Frame> frame = peer.ReadFrame();
  if (!frame) DidNotFinish(std::string(what) + (peer.Ended() ? " (the connection ended)" : ""));
  return *std::move(frame);
}

}  // namespace test
}  // namespace ft
