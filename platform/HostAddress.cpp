/*
 * Asks the system for the machine's name and resolves a name to dotted IPv4 text; both report
 * failure as an empty text, so the result of the first can go straight into the second.
 */
#include "platform/HostAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace ft {

std::string LocalHostName() {
  char hostName[HOST_NAME_MAX + 1] = {};
  // One byte short of the buffer, so that a truncated name still ends in NUL.
  if (::gethostname(hostName, sizeof hostName - 1) != 0) return "";
  return hostName;
}

std::string FirstIpv4Address(const std::string& hostName) {
  if (hostName.empty()) return "";

  // No socket type is asked for, so one address may be listed several times; the loop takes just
  // the first IPv4 entry.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &addresses) != 0) return "";

  std::string found;
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    if (address->ai_family != AF_INET || address->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address->ai_addr);
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
      found = text;
      break;
    }
  }
  ::freeaddrinfo(addresses);
  return found;
}

}  // namespace ft
