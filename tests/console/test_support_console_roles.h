#pragma once

// The roles as the console tests set them up: on 127.0.0.1, kept for the whole process.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "tests/console/test_support_console.h"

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

}  // namespace test
}  // namespace ft
