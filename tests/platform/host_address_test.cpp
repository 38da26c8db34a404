#include "platform/HostAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace ft {
namespace {

// Names that the resolver answers without asking any name server: address literals and
// the hosts file's "localhost".
TEST(HostAddress, GivesTheFirstIpv4AddressOfAName) {
  struct Case {
    const char* name;
    const char* hostName;
    const char* address;
  };
  const Case cases[] = {
      {"an IPv4 literal is its own address", "192.0.2.7", "192.0.2.7"},
      {"loopback is not passed over", "127.0.0.1", "127.0.0.1"},
      {"localhost, whatever family comes first", "localhost", "127.0.0.1"},
      {"an IPv6 literal gives no IPv4 address", "::1", ""},
      {"an empty name resolves to nothing", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstIpv4Address(c.hostName), c.address) << c.name;
}

TEST(HostAddress, ThisMachineHasAHostName) { EXPECT_FALSE(LocalHostName().empty()); }

}  // namespace
}  // namespace ft
